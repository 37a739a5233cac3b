#pragma once
// Every text the app shows, by key, in Turkish, English and German. A missing language falls back to
// English, a missing key to the key itself.
#include <utility>
#include <vector>

#include <QString>

namespace zelk::app {

struct Translation {
  const char* key;
  const char* en;
  const char* tr;
  const char* de;
};

// The whole table, in a fixed order.
const std::vector<Translation>& translations();

class S {
 public:
  // "tr", "en" or "de"; anything else gives "en".
  explicit S(const QString& language);

  // The translator for the language in effect: the one set with `setLanguage`, else the system
  // locale's.
  static S of();
  // Changes the language in effect at once; an empty text goes back to the system locale.
  static void setLanguage(const QString& language);
  static QString languageOf(const QString& localeName);

  // Placeholders "{name}" are filled from `values` in order; those without a value stay.
  QString t(const QString& key, const std::vector<std::pair<QString, QString>>& values = {}) const;
  const QString& language() const { return language_; }

 private:
  QString language_;
};

}  // namespace zelk::app
