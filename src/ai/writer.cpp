/*
 * Reads the page's write request and turns it, with the account's name, the digest of the message
 * answered and the stored style, into the system and user texts for the model. The system text is
 * kSystem with three places filled: the short name, the closing rule and the style sentence. The
 * user text stacks the answered message, recipients, subject, draft and instruction, in that
 * order, each only when present.
 */
#include "ai/writer.h"

#include <initializer_list>
#include <nlohmann/json.hpp>

#include "core/utf8.h"

namespace ovmail::ai {
namespace {

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// The pattern with its "{}" places filled in order; the values are not searched again.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  // Each value goes into the next "{}" of what remains of the pattern, so the pattern must hold at
  // least as many places as values. For example, fill("a{}b{}c", {"1", "2"}) gives "a1b2c", and a
  // "{}" inside "1" stays as written.
  std::string out;
  for (std::string_view value : values) {
    const std::size_t at = pattern.find("{}");
    out.append(pattern.substr(0, at)).append(value);
    pattern.remove_prefix(at + 2);
  }
  return out.append(pattern);
}

constexpr std::string_view kSystem =
    "Tu es l'assistant de rédaction d'e-mails de {}. Écris uniquement le message, prêt à "
    "envoyer : pas d'objet, pas de commentaire avant ou après, pas de champs à compléter entre "
    "crochets. {}Texte simple, paragraphes séparés par une ligne vide, sans Markdown. Réponds "
    "dans la langue du message auquel on répond (le français par défaut). N'invente ni dates, ni "
    "montants, ni engagements qui ne figurent pas dans le message ou la consigne. {}";
constexpr std::string_view kClosingSigned =
    "Termine toujours par une formule de politesse adaptée (par exemple « Cordialement, ») mais "
    "sans ton nom : la signature de l'expéditeur est ajoutée automatiquement juste en dessous. ";
constexpr std::string_view kClosingUnsigned =
    "Termine toujours par une formule de politesse adaptée (par exemple « Cordialement, ») "
    "suivie, à la ligne, du nom de l'expéditeur{} ";
constexpr std::string_view kNameLines = ", exactement ces lignes :\n{}\n";
constexpr std::string_view kStyleWish =
    "Style souhaité, à respecter même si le correspondant écrit autrement (vouvoiement ou "
    "tutoiement compris) : {}";
constexpr std::string_view kAnswered =
    "Message reçu, auquel il faut répondre :\nDe : {}\nObjet : {}\n\n{}\n\n---\n";
constexpr std::string_view kStyleRule =
    "\nStyle imposé (même si le correspondant écrit autrement) : {}";

}  // namespace

AiWrite read_ai_write(const Json& value) {
  // Origin is read only when the member is there; otherwise it stays empty and no message is
  // answered.
  RecordReader reader(value, "AiWrite");
  AiWrite request;
  request.requestId = reader.text("requestId");
  request.account = reader.text("account");
  request.instruction = reader.text("instruction");
  request.to = reader.text("to");
  request.subject = reader.text("subject");
  request.draft = reader.text("draft");
  request.hasSignature = reader.boolean("hasSignature");
  if (const Json* origin = reader.find("origin")) {
    request.origin = message::deserialize_origin(*origin);
  }
  return request;
}

Prompts write_prompts(const AiWrite& request, const std::string& writer,
                      const std::optional<MessageDigest>& answered, const std::string& style) {
  const std::string full_name = trimmed(writer);
  // The system text names the writer by the first line only. A two-line display name gives its
  // first line here and both lines to the unsigned closing. A blank name falls back to a generic
  // wording.
  std::string short_name = trimmed(full_name.substr(0, full_name.find('\n')));
  if (short_name.empty()) short_name = "l'utilisateur";

  std::string closing;
  // With a signature the model must leave its name out, since the signature follows. Without one,
  // the closing names the sender: the exact lines of the full name when it is known, and otherwise
  // no name lines are given.
  if (request.hasSignature) {
    closing = kClosingSigned;
  } else {
    closing = fill(kClosingUnsigned, {full_name.empty() ? "" : fill(kNameLines, {full_name})});
  }
  const std::string wished_style = trimmed(style);
  const std::string style_sentence = wished_style.empty() ? "" : fill(kStyleWish, {wished_style});

  Prompts prompts;
  // The closing texts end with a space, which separates them from "Texte simple" in kSystem. The
  // style sentence closes the system text.
  prompts.system_text = fill(kSystem, {short_name, closing, style_sentence});

  std::string& user = prompts.user_text;
  if (answered) {
    user += fill(kAnswered, {answered->sender, answered->subject, answered->body});
  }
  // Recipients and subject are tested after trimming but written as the page sent them.
  if (!trimmed(request.to).empty()) user += "Destinataire(s) : " + request.to + "\n";
  if (!trimmed(request.subject).empty()) user += "Objet : " + request.subject + "\n";
  if (const std::string draft = trimmed(request.draft); !draft.empty()) {
    user += "\nBrouillon déjà écrit par l'utilisateur, à reprendre (garder ses idées) :\n" + draft +
            "\n";
  }
  std::string instruction = trimmed(request.instruction);
  // The default instruction depends on whether a message is being answered.
  if (instruction.empty()) {
    instruction = answered ? "rédige une réponse adaptée." : "rédige le message.";
  }
  user += "\nConsigne : " + instruction;
  // When a style is set, it appears in both texts: in the system text as a wish and at the end of
  // the user text as a rule.
  if (!wished_style.empty()) user += fill(kStyleRule, {wished_style});
  return prompts;
}

}  // namespace ovmail::ai
