/*
 * Checks the French text and mail built for a calendar invitation: `describe_when` renders an
 * event's dates as Paris wall-clock text, `invitation_html` lays the event out as escaped HTML,
 * and `build_invitation_mail` produces a raw MIME mail that is parsed back to check its headers,
 * recipients and parts. Events come from `timed` and Paris local times, so expectations depend on
 * that zone's changes of hour.
 */
#include "calendar/invitation_mail.h"

#include <gtest/gtest.h>

#include "calendar/ics_reader.h"
#include "calendar/instants.h"
#include "calendar/paris_zone.h"
#include "mime/message.h"

namespace ovmail::calendar {
namespace {

using testing::paris;

// Shared starting event with a fixed uid and summary; tests then set `allDay`, location, attendees
// and other fields on the copy.
Event timed(Instant start, Instant end) {
  Event event;
  event.uid = "u@x";
  event.summary = "Revue";
  event.start = start;
  event.end = end;
  return event;
}

TEST(InvitationMailTest, DescribeWhen) {
  struct Case {
    const char* what;
    Event event;
    std::string text;
  };
  Event one_day = timed(paris(2025, 3, 3), paris(2025, 3, 4));
  one_day.allDay = true;
  Event three_days = timed(paris(2025, 3, 3), paris(2025, 3, 6));
  three_days.allDay = true;
  // Early March has no change of hour in Paris, so 48 hours here is exactly two local days.
  Event two_days = timed(paris(2025, 3, 3), paris(2025, 3, 3) + std::chrono::hours(48));
  two_days.allDay = true;
  // Across the spring change: 29-30 March is 47 hours long, 30 March 23 hours.
  Event spring_two = timed(paris(2025, 3, 29), paris(2025, 3, 31));
  spring_two.allDay = true;
  Event spring_one = timed(paris(2025, 3, 30), paris(2025, 3, 31));
  spring_one.allDay = true;
  Event spring_three = timed(paris(2025, 3, 29), paris(2025, 4, 1));
  spring_three.allDay = true;
  const std::vector<Case> cases = {
      {"same day", timed(paris(2025, 3, 3, 10), paris(2025, 3, 3, 11, 30)),
       "lundi 3 mars 2025, 10:00 à 11:30"},
      {"over midnight", timed(paris(2025, 8, 16, 22), paris(2025, 8, 17, 1)),
       "samedi 16 août 2025 22:00 au dimanche 17 août 2025 01:00"},
      {"one whole day", one_day, "lundi 3 mars 2025, journée entière"},
      {"three days", three_days, "lundi 3 mars 2025 (3 jours)"},
      {"exactly 48 hours", two_days, "lundi 3 mars 2025 (2 jours)"},
      {"two days across the spring change", spring_two, "samedi 29 mars 2025 (2 jours)"},
      {"the day of the spring change", spring_one, "dimanche 30 mars 2025, journée entière"},
      {"three days across the spring change", spring_three, "samedi 29 mars 2025 (3 jours)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(describe_when(c.event), c.text);
  }
  // The lower-case spelling is not recognised and falls back to the no-answer label, so the lookup
  // is case-sensitive.
  EXPECT_EQ(partstat_label("accepted"), "sans réponse");
  EXPECT_EQ(partstat_label("TENTATIVE"), "peut-être");
}

TEST(InvitationMailTest, Html) {
  Event bare = timed(paris(2025, 3, 3, 10), paris(2025, 3, 3, 11, 30));
  bare.summary = "a<b";
  // A location made only of spaces produces no "Lieu" line in the expected HTML.
  bare.location = "   ";
  EXPECT_EQ(invitation_html(bare, std::nullopt),
            "<p><b>a&lt;b</b><br>lundi 3 mars 2025, 10:00 à 11:30</p>");
  Event full = bare;
  full.location = "Salle & co";
  // An empty name falls back to the email address, while a name of spaces is printed as it stands.
  full.attendees = {{"a@x", "", "ACCEPTED"}, {"b@x", "  ", "ACCEPTED"}, {"c@x", "Cé", "ACCEPTED"}};
  full.description = "l1\nl2";
  // The note becomes its own first paragraph, `&` is escaped, and the newline in the description
  // turns into `<br>`.
  EXPECT_EQ(invitation_html(full, std::string("Note")),
            "<p>Note</p><p><b>a&lt;b</b><br>lundi 3 mars 2025, 10:00 à 11:30<br>Lieu : Salle "
            "&amp; co</p><p>Participants : a@x,   , Cé</p><p>l1<br>l2</p>");
}

TEST(InvitationMailTest, MailCarriesTheEventTwice) {
  settings::Account account;
  account.email = "moi@example.org";
  account.displayName = "Moi \"M\"";
  Event event = timed(paris(2025, 3, 3, 10), paris(2025, 3, 3, 11));
  event.organizerEmail = account.email;
  event.attendees = {{"bob@example.org", "Bob", "NEEDS-ACTION"}};
  // Blank recipients are dropped, and the CRLF inside the subject must not start a header of its
  // own.
  const auto mail =
      build_invitation_mail(account, {"bob@example.org", "", "  "},
                            "Invitation : Revue\r\nBcc: x@y", "<p>x</p>", "REPLY", event);
  EXPECT_EQ(mail.recipients, std::vector<std::string>{"bob@example.org"});
  const auto message = mime::Message::parse(mail.text);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->envelope().from.at(0).name, "Moi M");
  EXPECT_EQ(message->envelope().to.size(), 1u);
  // No header line may begin with `Bcc:`, so the subject's line break must not start a new header.
  EXPECT_EQ(mail.text.find("\nBcc:"), std::string::npos);
  EXPECT_EQ(mail.text.find("Message-ID"), std::string::npos);
  std::vector<std::string> types;
  for (std::size_t i = 0; i < message->parts().size(); ++i) {
    const auto& part = message->parts()[i];
    types.push_back(part.effective_type.type + "/" + part.effective_type.subtype +
                    (part.name ? " " + *part.name : ""));
    // Both the inline calendar part and the attached `.ics` file must parse to the same method and
    // uid.
    if (part.effective_type.subtype == "calendar" || part.effective_type.subtype == "ics") {
      const ParsedCalendar parsed = parse_ics(message->text(i));
      EXPECT_EQ(parsed.method, "REPLY");
      ASSERT_EQ(parsed.events.size(), 1u);
      EXPECT_EQ(parsed.events[0].uid, "u@x");
    }
  }
  EXPECT_EQ(types, (std::vector<std::string>{"text/plain", "text/html", "text/calendar",
                                             "application/ics invitation.ics"}));
  EXPECT_NE(mail.text.find("method=REPLY"), std::string::npos);
  // Recipients that are all blank throw rather than send nothing.
  EXPECT_THROW(build_invitation_mail(account, {" ", ""}, "s", "", "REQUEST", event), Error);
  try {
    // An unparsable recipient throws an `Error` whose message quotes that address.
    build_invitation_mail(account, {"pas une adresse"}, "s", "", "REQUEST", event);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Adresse invalide : pas une adresse");
  }
}

}  // namespace
}  // namespace ovmail::calendar
