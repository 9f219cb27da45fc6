#include "setup/core/texts.h"

#include <gtest/gtest.h>

namespace kestrin::setup {
namespace {

TEST(TextsTest, EveryLanguageHoldsEveryKey) {
  EXPECT_EQ(Texts::Languages(), (std::vector<std::string>{"en", "es", "fr", "ru", "ja"}));
  ASSERT_EQ(Texts::Keys().size(), 27u);
  for (const std::string& language : Texts::Languages()) {
    for (const std::string& key : Texts::Keys()) {
      auto text = Texts::Lookup(language, key);
      ASSERT_TRUE(text.has_value()) << language << " " << key;
      EXPECT_FALSE(text->empty()) << language << " " << key;
    }
  }
}

TEST(TextsTest, PicksTheFirstPreferredLanguageWithATable) {
  struct Case {
    std::vector<std::string> preferred;
    std::string key;
    std::string want;
  };
  const Case cases[] = {
      {{"es-MX", "en-US"}, "apply", "Aplicar"},  // a regional variant of Spanish
      {{"es"}, "title", "Configuración de Kestrin VQS Endpoint"},
      {{"de-DE", "fr-CA"}, "skip", "Ignorer"},  // first language without a table
      {{"ru-RU"}, "server", "Адрес сервера"},
      {{"ja-JP"}, "apply", "適用"},
      {{"en-GB", "es"}, "apply", "Apply"},
      {{"de", "it", "pt-BR"}, "apply", "Apply"},  // none of the five: English
      {{}, "group", "Group"},
      {{"e"}, "group", "Group"},
      {{"fr"}, "editFile", "Modifier le fichier de configuration\u2026"},
      {{"fr"}, "noSuchKey", "noSuchKey"},  // missing everywhere: the key itself
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Texts(c.preferred).text(c.key), c.want) << c.key;
  }
}

}  // namespace
}  // namespace kestrin::setup
