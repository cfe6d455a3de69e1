#pragma once

// Bodies whose text goes on after an image or an attachment, as mailers send them every day,
// and what a reader sees of them.
#include <regex>
#include <string>
#include <vector>

#include "core/base64.h"

namespace ovmail::message::testing_support {

// What a reader sees of a body, in order: "T<n>" for the text written "texte<n>fin", "I<n>" for
// the image whose bytes are "PIX<n>!". Images are found by their data addresses.
inline std::vector<std::string> seen_in(const std::string& html) {
  static const std::regex token(R"(texte(\d+)fin|base64,([A-Za-z0-9+/=]+))");
  std::vector<std::string> seen;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), token);
       it != std::sregex_iterator(); ++it) {
    if ((*it)[1].matched) {
      seen.push_back("T" + (*it)[1].str());
      continue;
    }
    const auto bytes = base64_decode((*it)[2].str());
    if (bytes && bytes->starts_with("PIX"))
      seen.push_back("I" + bytes->substr(3, bytes->size() - 4));
  }
  return seen;
}

inline std::string picture(int n) { return base64_encode("PIX" + std::to_string(n) + "!"); }

// The three shapes mailers send every day, with a text after an image or an attachment.
struct BodyShape {
  const char* name;
  std::string raw;
  std::vector<std::string> seen;  // texts and images, in order, each once
  // What the reply quotes and the forward carries in its text: the texts and the pictures
  // they name, not the pictures that stand between them (attachments still).
  std::vector<std::string> quoted;
  // The view's attachment list as JSON: unchanged, the texts shown only marked as such.
  const char* attachments;
  const char* forwarded;
};

inline const std::vector<BodyShape>& body_shapes() {
  static const std::vector<BodyShape> table = {
      {"phone",
       "From: Léa <lea@example.fr>\nSubject: Photos\nContent-Type: multipart/mixed; boundary=p\n\n"
       "--p\nContent-Type: text/plain; charset=utf-8\n\nVoici les photos : texte1fin\n"
       "--p\nContent-Type: image/jpeg; name=IMG_1.jpg\nContent-Disposition: inline; "
       "filename=IMG_1.jpg\nContent-Transfer-Encoding: base64\n\n" +
           picture(1) +
           "\n--p\nContent-Type: text/plain; charset=utf-8\n\nEt la plage : texte2fin\n"
           "--p\nContent-Type: image/jpeg; name=IMG_2.jpg\nContent-Disposition: inline; "
           "filename=IMG_2.jpg\nContent-Transfer-Encoding: base64\n\n" +
           picture(2) +
           "\n--p\nContent-Type: text/plain; charset=utf-8\n\nBises texte3fin\n--p--\n",
       {"T1", "I1", "T2", "I2", "T3"},
       {"T1", "T2", "T3"},
       R"([{"name":"IMG_1.jpg","mime":"image/jpeg","size":5},)"
       R"({"name":"pièce jointe","mime":"text/plain","size":23,"inBody":true},)"
       R"({"name":"IMG_2.jpg","mime":"image/jpeg","size":5},)"
       R"({"name":"pièce jointe","mime":"text/plain","size":15,"inBody":true}])",
       R"([[0,"IMG_1.jpg",5],[2,"IMG_2.jpg",5]])"},
      {"desktop",
       "From: Paul <paul@example.fr>\nSubject: Contrat\n"
       "Content-Type: multipart/alternative; boundary=a\n\n"
       "--a\nContent-Type: text/plain\n\nBonjour, le contrat : texte9fin Merci texte9fin\n"
       "--a\nContent-Type: multipart/mixed; boundary=m\n\n"
       "--m\nContent-Type: text/html; charset=utf-8\n\n<html><head><style>p{margin:0}</style>"
       "</head><body style=\"word-wrap:break-word\"><p>Bonjour, le contrat : texte1fin</p></body>"
       "</html>\n"
       "--m\nContent-Type: application/pdf; name=contrat.pdf\nContent-Disposition: inline; "
       "filename=contrat.pdf\nContent-Transfer-Encoding: base64\n\nJVBERi0=\n"
       "--m\nContent-Type: text/html; charset=utf-8\n\n<html><body><p>Merci de le signer. "
       "texte2fin</p><p>Paul</p></body></html>\n--m--\n--a--\n",
       {"T1", "T2"},
       {"T1", "T2"},
       R"([{"name":"contrat.pdf","mime":"application/pdf","size":5},)"
       R"({"name":"pièce jointe","mime":"text/html","size":73,"inBody":true}])",
       R"([[0,"contrat.pdf",5]])"},
      {"two HTML around a PDF",
       "From: a@example.fr\nContent-Type: multipart/mixed; boundary=m\n\n"
       "--m\nContent-Type: text/html\n\n<p>Avant texte1fin</p>\n"
       "--m\nContent-Type: application/pdf\nContent-Disposition: attachment; filename=a.pdf\n\n"
       "%PDF\n"
       "--m\nContent-Type: text/html\n\n<p>Après texte2fin <img src=\"cid:logo\"></p>\n"
       "--m\nContent-Type: image/png\nContent-ID: <logo>\nContent-Transfer-Encoding: base64\n\n" +
           picture(5) + "\n--m--\n",
       {"T1", "T2", "I5"},
       {"T1", "T2", "I5"},
       R"([{"name":"a.pdf","mime":"application/pdf","size":4},)"
       R"({"name":"pièce jointe","mime":"text/html","size":44,"inBody":true}])",
       R"([[0,"a.pdf",4]])"},
  };
  return table;
}

}  // namespace ovmail::message::testing_support
