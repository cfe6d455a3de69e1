// The two texts the writing assistant gives the model.
#include "ai/writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ovmail::ai {
namespace {

// Pieces of the expected system text, which each case joins in its own order.
const std::string kHead = "Tu es l'assistant de rédaction d'e-mails de ";
const std::string kMiddle =
    ". Écris uniquement le message, prêt à envoyer : pas d'objet, pas de commentaire avant ou "
    "après, pas de champs à compléter entre crochets. ";
const std::string kRules =
    "Texte simple, paragraphes séparés par une ligne vide, sans Markdown. Réponds dans la langue "
    "du message auquel on répond (le français par défaut). N'invente ni dates, ni montants, ni "
    "engagements qui ne figurent pas dans le message ou la consigne. ";
const std::string kSigned =
    "Termine toujours par une formule de politesse adaptée (par exemple « Cordialement, ») mais "
    "sans ton nom : la signature de l'expéditeur est ajoutée automatiquement juste en dessous. ";
// This piece ends without a space. A case adds either ", exactement ces lignes :\n", the writer's
// lines and "\n ", or, when the name is empty, a lone " ".
const std::string kUnsigned =
    "Termine toujours par une formule de politesse adaptée (par exemple « Cordialement, ») "
    "suivie, à la ligne, du nom de l'expéditeur";

TEST(WritePrompts, FollowTheRequest) {
  AiWrite blank;
  // The chained assignment gives all four fields two blanks, and the cases show each is then
  // treated as absent.
  blank.instruction = blank.to = blank.subject = blank.draft = "  ";
  AiWrite full;
  full.instruction = " propose jeudi ";
  full.to = " a@b.c ";
  full.subject = "Devis";
  full.draft = "\n Mon brouillon \n";
  full.hasSignature = true;
  const MessageDigest answered{"Bob <bob@x.org>", "Question", "Quand ?"};
  struct Case {
    std::string name;
    AiWrite request;
    std::string writer;
    std::optional<MessageDigest> answered;
    std::string style;
    std::string system;
    std::string user;
  };
  const std::vector<Case> cases = {
      {"all blank, no style", blank, "me@x.org", std::nullopt, "",
       kHead + "me@x.org" + kMiddle + kUnsigned + ", exactement ces lignes :\nme@x.org\n " + kRules,
       "\nConsigne : rédige le message."},
      {"a reply with everything", full, " Anne Martin\nDirectrice \n", answered, " tutoiement ",
       kHead + "Anne Martin" + kMiddle + kSigned + kRules +
           "Style souhaité, à respecter même si le correspondant écrit autrement (vouvoiement ou "
           "tutoiement compris) : tutoiement",
       "Message reçu, auquel il faut répondre :\nDe : Bob <bob@x.org>\nObjet : Question\n\n"
       "Quand ?\n\n---\nDestinataire(s) :  a@b.c \nObjet : Devis\n\nBrouillon déjà écrit par "
       "l'utilisateur, à reprendre (garder ses idées) :\nMon brouillon\n\nConsigne : propose "
       "jeudi\nStyle imposé (même si le correspondant écrit autrement) : tutoiement"},
      {"a reply without instruction, two-line name", blank, "Anne\nService client", answered, "",
       kHead + "Anne" + kMiddle + kUnsigned + ", exactement ces lignes :\nAnne\nService client\n " +
           kRules,
       "Message reçu, auquel il faut répondre :\nDe : Bob <bob@x.org>\nObjet : Question\n\n"
       "Quand ?\n\n---\n\nConsigne : rédige une réponse adaptée."},
      {"no name at all, a name that looks like a place", blank, " {} ", std::nullopt, "",
       kHead + "{}" + kMiddle + kUnsigned + ", exactement ces lignes :\n{}\n " + kRules,
       "\nConsigne : rédige le message."},
      {"empty name", blank, "", std::nullopt, "",
       kHead + "l'utilisateur" + kMiddle + kUnsigned + " " + kRules,
       "\nConsigne : rédige le message."},
  };
  for (const Case& c : cases) {
    const Prompts prompts = write_prompts(c.request, c.writer, c.answered, c.style);
    EXPECT_EQ(prompts.system_text, c.system) << c.name;
    EXPECT_EQ(prompts.user_text, c.user) << c.name;
  }
}

// The origin object becomes folder and uid. A null origin leaves the optional empty. A missing
// hasSignature is not defaulted: it throws JsonTypeError.
TEST(WritePrompts, TheRequestRecordIsReadStrictly) {
  const Json full = Json::parse(
      R"({"requestId":"r","account":"a","instruction":"","to":"","subject":"","draft":"","hasSignature":false,"origin":{"folder":"INBOX","uid":7}})");
  const AiWrite request = read_ai_write(full);
  ASSERT_TRUE(request.origin);
  EXPECT_EQ(request.origin->folder, "INBOX");
  EXPECT_EQ(request.origin->uid, 7u);
  Json null_origin = full;
  null_origin["origin"] = nullptr;
  EXPECT_FALSE(read_ai_write(null_origin).origin);
  Json missing = full;
  missing.erase("hasSignature");
  EXPECT_THROW(read_ai_write(missing), JsonTypeError);
}

}  // namespace
}  // namespace ovmail::ai
