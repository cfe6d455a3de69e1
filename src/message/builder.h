#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "message/draft_record.h"
#include "message/outgoing.h"
#include "mime/message.h"
#include "settings/account.h"

// The outgoing message: the same for sending, the Sent copy and a saved draft.
namespace ovmail::message {

// An attachment read from its source, ready to go into a message.
struct LoadedAttachment {
  std::string name;  // "": the attachment goes without a name
  std::string bytes;
  // A forwarded part's own type ("message/rfc822") and charset; no type: by the name.
  std::optional<mime::MediaType> type{};
  std::string charset{};
};

// The header of a saved draft that keeps its blind copies; a message that leaves has none.
inline constexpr std::string_view kDraftBccHeader = "X-Orvelo-Bcc";

// What the message is built for: a sent message never names its blind copies, a saved draft
// keeps them in kDraftBccHeader for its reopening.
enum class BuiltFor { Sending, Draft };

// The mailboxes of recipient texts in order, blank texts left out; each text is one mailbox,
// whose name may hold a comma outside quotes ("Dupont, Jean <j@x.example>"). Throws
// ovmail::Error "Adresse invalide : {}" with the first text that is not one mailbox.
std::vector<mime::Mailbox> parse_mailboxes(const std::vector<std::string>& texts);

// The account as the sender of a message: its display name, quoted, before its address. Throws
// ovmail::Error "Adresse de l'expéditeur invalide : {}".
mime::Mailbox sender_mailbox(const settings::Account& account);

// The content type of an attachment by the extension of its name ("application/pdf").
std::string_view attachment_content_type(std::string_view name);

// The HTML page around the composer's fragment.
std::string html_page(std::string_view fragment);

// The message of the draft from the account, text and HTML as alternatives, the attachments
// after them (taken over). A draft may have no recipient yet: its envelope is then empty, and
// only sending refuses it. Throws ovmail::Error: "Adresse de l'expéditeur invalide : {}",
// "Adresse invalide : {}".
OutgoingMessage build_message(const settings::Account& account, const Draft& draft,
                              std::vector<LoadedAttachment> attachments,
                              BuiltFor purpose = BuiltFor::Sending);

}  // namespace ovmail::message
