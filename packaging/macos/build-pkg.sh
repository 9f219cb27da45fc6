#!/bin/bash
# Builds the installer package of the Kestrin VQS Endpoint, on a Mac with Apple
# silicon:
#   1. the third-party libraries as static archives, for the package's oldest macOS:
#      OpenSSL (its legacy provider module too), abseil and RE2, and a libarchive with
#      only ZIP and Deflate, from the sources Homebrew pins and checks;
#   2. the programs in Release, against those archives;
#   3. a staging root laid out by `cmake --install` (every component but the
#      configuration, which the postinstall script creates only when none exists);
#   4. Qt copied into the application bundles by macdeployqt;
#   5. checks: every program, module and framework needs system libraries only, finds
#      nothing outside its bundle and runs on the oldest macOS; then signing;
#   6. pkgbuild, with the preinstall and postinstall scripts.
#
#   packaging/macos/build-pkg.sh [--min-macos VERSION] [--work-dir DIR]
#       [--app-identity IDENTITY] [--installer-identity IDENTITY]      (--help says more)
#
# Needs Xcode's command-line tools and Homebrew with cmake, ninja, pkg-config,
# nlohmann-json and qt. Writes <work-dir>/KestrinVQS-Endpoint-<version>.pkg.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: packaging/macos/build-pkg.sh [options]
  --min-macos VERSION           oldest macOS the package installs on (default: the
                                deployment target in cmake/KestrinMacOS.cmake)
  --work-dir DIR                folder of the libraries, the build, the staging root
                                and the package (default: build-macos)
  --app-identity IDENTITY       codesign identity for the programs and bundles
                                ("Developer ID Application: ..."); default: ad hoc
  --installer-identity IDENTITY signing identity of the package
                                ("Developer ID Installer: ..."); default: unsigned
EOF
}
die() {
  printf 'build-pkg: %s\n' "$*" >&2
  exit 1
}

min=""
work=""
app_identity=""
installer_identity=""
while [ $# -gt 0 ]; do
  case $1 in
    --min-macos | --work-dir | --app-identity | --installer-identity)
      [ $# -ge 2 ] || die "$1 needs a value"
      case $1 in
        --min-macos) min=$2 ;;
        --work-dir) work=$2 ;;
        --app-identity) app_identity=$2 ;;
        --installer-identity) installer_identity=$2 ;;
      esac
      shift 2
      ;;
    -h | --help)
      usage
      exit 0
      ;;
    *)
      usage >&2
      exit 2
      ;;
  esac
done

cd "$(dirname "$0")/../.."
repo=$(pwd)
[ "$(uname -s)" = Darwin ] || die "the installer package is built on macOS"
[ "$(uname -m)" = arm64 ] || die "the programs are built for Apple silicon (arm64); this Mac is $(uname -m)"
for tool in brew cmake ninja pkg-config pkgbuild otool codesign install_name_tool plutil; do
  command -v "$tool" >/dev/null || die "missing tool: $tool"
done
jobs=$(sysctl -n hw.ncpu)
work=${work:-$repo/build-macos}
mkdir -p "$work"
work=$(cd "$work" && pwd)

# ---- the layout, from packaging/Layout.cmake -----------------------------------
layout_args=(-DOUT="$work/kestrin_layout.sh")
[ -z "$min" ] || layout_args+=(-DCMAKE_OSX_DEPLOYMENT_TARGET="$min")
cmake "${layout_args[@]}" -P packaging/write_layout.cmake
# shellcheck source=packaging/kestrin_layout.sh.in
. "$work/kestrin_layout.sh"
# shellcheck source=packaging/macos/install_lib.sh
. packaging/macos/install_lib.sh
min=$kestrin_macos_min
export MACOSX_DEPLOYMENT_TARGET=$min

# ---- 1. static third-party libraries ---------------------------------------------
deps="$work/deps-macos$min"
sources="$work/deps-src"
openssl="$deps/openssl-root$kestrin_libdir/openssl"
formulae=(openssl@3 abseil re2 libarchive)

cmake_dependency() {
  local name=$1
  shift
  cmake -S "$sources/$name" -B "$sources/$name/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$deps" -DCMAKE_PREFIX_PATH="$deps" -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_OSX_ARCHITECTURES=arm64 -DCMAKE_OSX_DEPLOYMENT_TARGET="$min" -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build "$sources/$name/build" -j "$jobs"
  cmake --install "$sources/$name/build"
}

build_dependencies() {
  local formula tarball wanted=""
  mkdir -p "$sources"
  for formula in "${formulae[@]}"; do
    # Homebrew downloads the source its formula pins and checks its SHA-256.
    brew fetch --quiet --build-from-source "$formula" >/dev/null
    tarball=$(brew --cache --build-from-source "$formula")
    [ -f "$tarball" ] || die "brew fetched no source for $formula"
    wanted+="$(basename "$tarball") "
  done
  wanted+="macOS $min"
  if [ -f "$deps/.built" ] && [ "$(cat "$deps/.built")" = "$wanted" ]; then
    echo "== third-party libraries: up to date in $deps"
    return 0
  fi
  echo "== third-party libraries for macOS $min into $deps"
  rm -rf "$deps" "$sources"
  mkdir -p "$sources"
  for formula in "${formulae[@]}"; do
    mkdir "$sources/$formula"
    tar -xf "$(brew --cache --build-from-source "$formula")" -C "$sources/$formula" --strip-components 1
  done

  # Static libraries; the modules (the legacy provider) are built all the same,
  # with libcrypto linked into them. The folders compiled into libcrypto (its
  # openssl.cnf, its modules) are inside the package's own, which only root can
  # write, never the build folder, which another Mac may let a user create; the
  # files are staged into the build folder through DESTDIR.
  (cd "$sources/openssl@3" &&
    ./Configure darwin64-arm64-cc no-shared no-tests --prefix="$kestrin_libdir/openssl" --libdir=lib \
      --openssldir="$kestrin_openssldir" &&
    make -j "$jobs" && make install_sw DESTDIR="$deps/openssl-root")
  cmake_dependency abseil -DCMAKE_CXX_STANDARD=17 -DABSL_PROPAGATE_CXX_STD=ON -DABSL_BUILD_TESTING=OFF
  cmake_dependency re2 -DRE2_BUILD_TESTING=OFF
  # The receiver reads ZIP archives with Deflate: nothing else, so nothing else to link.
  cmake_dependency libarchive -DENABLE_TEST=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF \
    -DENABLE_UNZIP=OFF -DENABLE_OPENSSL=OFF -DENABLE_LIBB2=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF \
    -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_BZip2=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF \
    -DENABLE_PCREPOSIX=OFF -DENABLE_PCRE2POSIX=OFF -DENABLE_LIBGCC=OFF -DENABLE_ICONV=OFF -DENABLE_ACL=OFF \
    -DENABLE_ZLIB=ON
  [ -f "$openssl/lib/ossl-modules/legacy.dylib" ] || die "OpenSSL built no legacy provider module"
  printf '%s\n' "$wanted" >"$deps/.built"
}
build_dependencies

# ---- 2. the programs -------------------------------------------------------------
build="$work/build"
echo "== programs (Release, arm64, macOS $min) in $build"
qt=$(brew --prefix qt)
export PKG_CONFIG_PATH="$deps/lib/pkgconfig"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRIN_TESTS=OFF -DKESTRIN_STATIC_DEPS=ON \
  -DCMAKE_OSX_ARCHITECTURES=arm64 -DCMAKE_OSX_DEPLOYMENT_TARGET="$min" -DCMAKE_INSTALL_PREFIX=/usr/local \
  -DCMAKE_PREFIX_PATH="$openssl;$deps;$qt;$(brew --prefix nlohmann-json)" -DOPENSSL_ROOT_DIR="$openssl" \
  -DOPENSSL_USE_STATIC_LIBS=ON -DKESTRIN_OPENSSL_LEGACY_MODULE="$openssl/lib/ossl-modules/legacy.dylib"
cmake --build "$build" -j "$jobs"

# ---- 3. the staging root -----------------------------------------------------------
stage="$work/root"
echo "== staging root $stage"
rm -rf "$stage"
for component in agent desktop; do
  DESTDIR="$stage" cmake --install "$build" --component "$component" --strip
done
[ ! -e "$stage$kestrin_conf" ] || die "the staging root holds $kestrin_conf, which would replace an administrator's file"

# ---- 4. Qt into the bundles ------------------------------------------------------
bundles=("$stage$kestrin_tray_app" "$stage$kestrin_setup_app")
for bundle in "${bundles[@]}"; do
  "$qt/bin/macdeployqt" "$bundle" -always-overwrite
done

# ---- 5. checks and signatures ------------------------------------------------------
machos=()
while IFS= read -r -d '' file; do
  if file -b "$file" | grep -q '^Mach-O'; then
    machos+=("$file")
  fi
done < <(find "$stage" -type f -print0)
[ ${#machos[@]} -gt 0 ] || die "no programs in the staging root"

# Search paths outside the bundle (the Homebrew lib folder the build linked against)
# would let a Mac with Homebrew load its Qt instead of the bundled one.
for file in "${machos[@]}"; do
  otool -l "$file" | awk '/cmd LC_RPATH/ {getline; getline; print $2}' | while IFS= read -r rpath; do
    case $rpath in
      @*) ;;
      *) install_name_tool -delete_rpath "$rpath" "$file" ;;
    esac
  done
done

problems=()
for file in "${machos[@]}"; do
  short=${file#"$stage"}
  # otool -L lists the file's own install name first for libraries: skipped.
  while IFS= read -r dependency; do
    case $dependency in
      /usr/lib/* | /System/Library/*) ;;
      @rpath/* | @executable_path/* | @loader_path/*)
        case $short in
          *.app/*) ;;
          *) problems+=("$short needs $dependency, which only a bundle can hold") ;;
        esac
        ;;
      *) problems+=("$short needs $dependency, which other Macs do not have") ;;
    esac
  done < <(otool -L "$file" | tail -n +2 | awk '{print $1}' | grep -v -F -x "$(otool -D "$file" | tail -n +2)" || true)
  needed=$(otool -l "$file" | awk '/cmd LC_BUILD_VERSION/ {b=1} b && $1 == "minos" {print $2; exit}')
  if [ -n "$needed" ] && ! kestrin_version_at_least "$min" "$needed"; then
    problems+=("$short needs macOS $needed, later than the package's $min")
  fi
done
if [ ${#problems[@]} -gt 0 ]; then
  printf 'build-pkg: %s\n' "${problems[@]}" >&2
  die "fix the above (a library built for macOS $min, or --min-macos with the release it needs)"
fi

# Changed install names void the signatures: every program and bundle is signed again.
sign_args=(--force --sign "${app_identity:--}")
[ -z "$app_identity" ] || sign_args+=(--options runtime --timestamp)
for file in "${machos[@]}"; do
  case ${file#"$stage"} in
    *.app/*) ;;
    *) codesign "${sign_args[@]}" "$file" ;;
  esac
done
for bundle in "${bundles[@]}"; do
  codesign "${sign_args[@]}" --deep "$bundle"
done

# The installer follows /etc and /var to /private; the payload names the real folders.
for link in etc var; do
  if [ -d "$stage/$link" ]; then
    mkdir -p "$stage/private"
    mv "$stage/$link" "$stage/private/$link"
  fi
done

# ---- 6. the package --------------------------------------------------------------
version=$("$stage$kestrin_bindir/kestrin_agent" --version | sed -n 's/.* version: \([0-9][0-9.]*\).*/\1/p')
[ -n "$version" ] || die "cannot read the agent's version"
scripts="$work/scripts"
rm -rf "$scripts"
mkdir -p "$scripts"
cp packaging/macos/preinstall.sh "$scripts/preinstall"
cp packaging/macos/postinstall.sh "$scripts/postinstall"
cp "$work/kestrin_layout.sh" packaging/macos/install_lib.sh "$scripts/"
chmod 755 "$scripts/preinstall" "$scripts/postinstall"

# The bundles are installed where the package puts them, never over a copy the
# user moved elsewhere.
components="$work/components.plist"
pkgbuild --analyze --root "$stage" "$components"
i=0
while plutil -extract "$i" xml1 -o /dev/null "$components" 2>/dev/null; do
  plutil -replace "$i.BundleIsRelocatable" -bool NO "$components"
  i=$((i + 1))
done

out="$work/KestrinVQS-Endpoint-$version.pkg"
sign_pkg=()
[ -z "$installer_identity" ] || sign_pkg=(--sign "$installer_identity" --timestamp)
pkgbuild --root "$stage" --component-plist "$components" --scripts "$scripts" \
  --identifier "$kestrin_pkg_id" --version "$version" --install-location / ${sign_pkg[@]+"${sign_pkg[@]}"} "$out"
echo "== $out (macOS $min or later)"
