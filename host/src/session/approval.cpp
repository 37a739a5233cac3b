#include "session/approval.hpp"

namespace zelk::session {

platform::ApprovalPrompt approval_prompt(const std::string& language, const std::string& display_name) {
  struct Texts {
    const char *title, *first, *second, *question, *yes, *no;
  };
  static const Texts tr{"zelk Remote - gelen bağlantı", " bu bilgisayarı görmek ve kontrol etmek istiyor.",
                        "Yalnızca kimin bağlandığını biliyorsanız izin verin. Kendini banka, polis ya da teknik destek "
                        "olarak tanıtan arayanlara asla izin vermeyin.",
                        "Bağlantıya izin veriyor musunuz?", "Evet", "Hayır"};
  static const Texts en{"zelk Remote - incoming connection", " wants to view and control this computer.",
                        "Allow only if you know who is connecting. Never allow callers claiming to be a bank, the "
                        "police or technical support.",
                        "Allow the connection?", "Yes", "No"};
  static const Texts de{"zelk Remote - eingehende Verbindung", " möchte diesen Computer sehen und steuern.",
                        "Erlauben Sie dies nur, wenn Sie wissen, wer sich verbindet. Niemals für Anrufer, die sich als "
                        "Bank, Polizei oder technischer Support ausgeben.",
                        "Verbindung erlauben?", "Ja", "Nein"};
  const Texts& t = language == "en" ? en : language == "de" ? de : tr;
  platform::ApprovalPrompt p;
  p.title = t.title;
  p.body = display_name + t.first + "\n\n" + t.second + "\n\n" + t.question;
  p.yes = t.yes;
  p.no = t.no;
  return p;
}

}  // namespace zelk::session
