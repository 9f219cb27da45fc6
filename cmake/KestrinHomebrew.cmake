# On macOS, Homebrew keeps some formulae "keg-only": installed under
# <homebrew>/opt/<formula> but not linked into its include and lib folders, because
# macOS has a copy of its own (a libarchive without headers, LibreSSL). Their
# prefixes join the search path, after any the user gave, so find_package sees them.
if(APPLE)
  set(kestrin_homebrew_roots $ENV{HOMEBREW_PREFIX} /opt/homebrew /usr/local)
  foreach(formula libarchive openssl@3)
    foreach(root ${kestrin_homebrew_roots})
      if(IS_DIRECTORY ${root}/opt/${formula})
        list(APPEND CMAKE_PREFIX_PATH ${root}/opt/${formula})
        break()
      endif()
    endforeach()
  endforeach()
endif()
