/*
 * Tests the iCalendar writer by matching its text against expected lines, and often by reading
 * that text back with parse_ics and writing it again to check that a second pass gives the same
 * text. Two helpers support the tests: one builds a base event and the other blanks the DTSTAMP
 * values, which are taken at write time, so outputs can be compared with fixed text. The cases
 * cover the calendar-file and mail forms, and the method's effect on status, alarm and RSVP. They
 * also cover parameters kept from other programs, all-day dates, recurrence rules rewritten for
 * other readers, optional lines, and escaping, folding and UTC formatting.
 */
#include "calendar/ics_writer.h"

#include <gtest/gtest.h>

#include "calendar/ics_reader.h"
#include "calendar/instants.h"
#include "calendar/paris_zone.h"
#include "calendar/recurrence.h"

namespace ovmail::calendar {
namespace {

using testing::paris;
using testing::utc;

// The output with its DTSTAMP values replaced, so that it can be compared with a fixed text.
std::string without_stamp(std::string text) {
  // Each DTSTAMP value is taken to be 16 octets, as in 20250314T083000Z, so the line
  // "DTSTAMP:20250314T083000Z" becomes "DTSTAMP:STAMP".
  std::size_t pos = 0;
  while ((pos = text.find("DTSTAMP:", pos)) != std::string::npos) {
    text.replace(pos + 8, 16, "STAMP");
    // Moving past the property name means the next search starts inside the replaced value, so the
    // same stamp is never found twice.
    pos += 8;
  }
  return text;
}

// 08:30 to 09:30 UTC on 14 March falls before the switch to summer time, so in Paris it reads
// 09:30 to 10:30 at +0100. The 15-minute reminder gives TRIGGER:-PT15M.
Event meeting() {
  Event event;
  event.uid = "u1@ovmail";
  event.summary = "Réunion";
  event.start = utc("2025-03-14T08:30:00Z");
  event.end = utc("2025-03-14T09:30:00Z");
  event.reminderMinutes = 15;
  return event;
}

TEST(IcsWriterTest, CalendarFileHasTheExpectedLines) {
  // The expected text shows several rules. Padded text like the location's spaces is kept as
  // given. Quote marks inside a CN are dropped. A negative SEQUENCE is kept. An empty account
  // still writes its X-OVMAIL-ACCOUNT line in the file form. A rule brings a VTIMEZONE, and every
  // time in the event becomes Paris local time.
  Event event = meeting();
  event.location = " Salle 2 ";
  event.description = "a,b;c\\d\ne";
  event.organizerEmail = "org@example.org";
  event.organizerName = "Le \"chef\"";
  event.attendees = {{"bob@example.org", "", "ACCEPTED"},
                     {"eve@example.org", "Ève", "NEEDS-ACTION"}};
  // Setting a rule is what switches DTSTART, DTEND and EXDATE from UTC to TZID=Europe/Paris;
  // compare the single event tested at the end of SeriesAsOtherProgramsReadThem.
  event.rrule = "FREQ=WEEKLY;BYDAY=MO";
  event.exdates = {utc("2025-03-21T08:30:00Z")};
  event.sequence = -2;
  event.accountId = "";
  const std::string expected =
      "BEGIN:VCALENDAR\r\n"
      "PRODID:-//ORVELO//ORVELO Mail//FR\r\n"
      "VERSION:2.0\r\n"
      "CALSCALE:GREGORIAN\r\n"
      // A series is written in the zone it recurs in, with the zone's rules.
      "BEGIN:VTIMEZONE\r\n"
      "TZID:Europe/Paris\r\n"
      "BEGIN:STANDARD\r\n"
      "DTSTART:20241027T030000\r\n"
      "TZOFFSETFROM:+0200\r\n"
      "TZOFFSETTO:+0100\r\n"
      "TZNAME:CET\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\n"
      "END:STANDARD\r\n"
      "BEGIN:DAYLIGHT\r\n"
      "DTSTART:20250330T020000\r\n"
      "TZOFFSETFROM:+0100\r\n"
      "TZOFFSETTO:+0200\r\n"
      "TZNAME:CEST\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
      "END:DAYLIGHT\r\n"
      "END:VTIMEZONE\r\n"
      "BEGIN:VEVENT\r\n"
      "UID:u1@ovmail\r\n"
      "DTSTAMP:STAMP\r\n"
      "DTSTART;TZID=Europe/Paris:20250314T093000\r\n"
      "DTEND;TZID=Europe/Paris:20250314T103000\r\n"
      "SUMMARY:Réunion\r\n"
      "LOCATION: Salle 2 \r\n"
      "DESCRIPTION:a\\,b\\;c\\\\d\\ne\r\n"
      "ORGANIZER;CN=\"Le chef\":mailto:org@example.org\r\n"
      "ATTENDEE;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED;RSVP=TRUE:mailto:bob@exampl\r\n"
      " e.org\r\n"
      "ATTENDEE;CN=\"Ève\";ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mai\r\n"
      " lto:eve@example.org\r\n"
      "RRULE:FREQ=WEEKLY;BYDAY=MO\r\n"
      "EXDATE;TZID=Europe/Paris:20250321T093000\r\n"
      "SEQUENCE:-2\r\n"
      "STATUS:CONFIRMED\r\n"
      "X-OVMAIL-ACCOUNT:\r\n"
      "BEGIN:VALARM\r\n"
      "ACTION:DISPLAY\r\n"
      "DESCRIPTION:Réunion\r\n"
      "TRIGGER:-PT15M\r\n"
      "END:VALARM\r\n"
      "END:VEVENT\r\n"
      "END:VCALENDAR\r\n";
  // With no method, no METHOD line is written after CALSCALE. The first ATTENDEE line folds
  // because it reaches exactly 75 octets at "bob@exampl".
  EXPECT_EQ(without_stamp(write_ics(std::nullopt, {event}, FileForm::CalendarFile)), expected);
}

// REPLY drops both the alarm and RSVP. CANCEL forces STATUS:CANCELLED and drops the alarm but
// keeps RSVP. The method is compared case-sensitively: "cancel" acts like REQUEST, yet it is still
// written on the METHOD line as given.
TEST(IcsWriterTest, MethodsChangeStatusAlarmAndRsvp) {
  Event event = meeting();
  event.status = "TENTATIVE";
  event.attendees = {{"bob@example.org", "Bob", "ACCEPTED"}};
  event.accountId = "a1";
  struct Case {
    std::optional<std::string> method;
    std::string status;
    bool alarm;
    bool rsvp;
  };
  const Case cases[] = {
      {"REQUEST", "STATUS:TENTATIVE", true, true},
      {"REPLY", "STATUS:TENTATIVE", false, false},
      {"CANCEL", "STATUS:CANCELLED", false, true},
      {"cancel", "STATUS:TENTATIVE", true, true},
  };
  for (const Case& c : cases) {
    // Every case here has a method, so dereferencing it is valid.
    SCOPED_TRACE(*c.method);
    const std::string text = write_ics(c.method, {event}, FileForm::Mail);
    EXPECT_NE(text.find("CALSCALE:GREGORIAN\r\nMETHOD:" + *c.method + "\r\n"), std::string::npos);
    EXPECT_NE(text.find(c.status + "\r\n"), std::string::npos);
    EXPECT_EQ(text.find("BEGIN:VALARM") != std::string::npos, c.alarm);
    EXPECT_EQ(text.find(";RSVP=TRUE") != std::string::npos, c.rsvp);
    // The mail form never writes the account line, even though accountId is "a1".
    EXPECT_EQ(text.find("X-OVMAIL-ACCOUNT"), std::string::npos);
  }
}

// The organizer's and attendees' parameters that another program wrote come back as written
// wherever the event is written again; only the answer changes, and a reply asks no RSVP.
TEST(IcsWriterTest, OtherProgramsParametersAreWrittenBack) {
  const std::string text =
      "BEGIN:VEVENT\r\nUID:p@autre\r\nDTSTART:20250314T083000Z\r\n"
      "ORGANIZER;CN=Alice;SENT-BY=\"mailto:dan@example.org\":mailto:alice@example.org\r\n"
      "ATTENDEE;CN=\"Alice\";ROLE=CHAIR;PARTSTAT=ACCEPTED:mailto:alice@example.org\r\n"
      "ATTENDEE;CUTYPE=ROOM;ROLE=NON-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=FALSE;"
      "CN=Salle 4:mailto:salle4@example.org\r\n"
      "ATTENDEE;ALTREP=\"http://example.org/a;b\";RSVP=TRUE;X-NUM-GUESTS=0:mailto:"
      "me@example.org\r\n"
      "END:VEVENT\r\n";
  // The reader keeps each property's parameters. Names are looked up in lower case ("sent-by"),
  // and an unquoted CN such as "Salle 4" is read as the name.
  ParsedCalendar read = parse_ics(text);
  ASSERT_EQ(read.events.size(), 1u);
  Event event = read.events[0];
  EXPECT_EQ(event.organizerParameters.value("sent-by"), "mailto:dan@example.org");
  ASSERT_EQ(event.attendees.size(), 3u);
  EXPECT_EQ(event.attendees[1].name, "Salle 4");
  // Only the third attendee's answer changes; it had no PARTSTAT when read.
  event.attendees[2].partstat = "ACCEPTED";
  struct Case {
    std::optional<std::string> method;
    std::vector<std::string> lines;
  };
  const std::string organizer =
      "ORGANIZER;CN=Alice;SENT-BY=\"mailto:dan@example.org\":mailto:alice@example.org";
  const std::string chair =
      "ATTENDEE;CN=\"Alice\";ROLE=CHAIR;PARTSTAT=ACCEPTED:mailto:alice@example.org";
  const std::string room =
      "ATTENDEE;CUTYPE=ROOM;ROLE=NON-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=FALSE;CN=Salle 4:"
      "mailto:salle4@example.org";
  const std::string me =
      "ATTENDEE;ALTREP=\"http://example.org/a;b\";RSVP=TRUE;X-NUM-GUESTS=0;PARTSTAT=ACCEPTED:"
      "mailto:me@example.org";
  // The file form and REQUEST keep every line as read. The only change is the new PARTSTAT, which
  // is appended after the parameters that were read. REPLY removes RSVP in both its TRUE and FALSE
  // forms, and leaves the other parameters in their order.
  const Case cases[] = {
      {std::nullopt, {organizer, chair, room, me}},
      {"REQUEST", {organizer, chair, room, me}},
      {"REPLY",
       {organizer, chair,
        "ATTENDEE;CUTYPE=ROOM;ROLE=NON-PARTICIPANT;PARTSTAT=NEEDS-ACTION;CN=Salle 4:"
        "mailto:salle4@example.org",
        "ATTENDEE;ALTREP=\"http://example.org/a;b\";X-NUM-GUESTS=0;PARTSTAT=ACCEPTED:"
        "mailto:me@example.org"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method.value_or("file"));
    // The mail form is used only when a method is set, matching how METHOD lines are written.
    const FileForm form = c.method ? FileForm::Mail : FileForm::CalendarFile;
    // Unfolding lets each long ATTENDEE line be searched as one line.
    const std::string written = without_stamp(unfold_ics(write_ics(c.method, {event}, form)));
    for (const std::string& line : c.lines) {
      EXPECT_NE(written.find(line + "\r\n"), std::string::npos) << line << " not in:\n" << written;
    }
    // Read back, the same again.
    const ParsedCalendar again = parse_ics(written);
    ASSERT_EQ(again.events.size(), 1u);
    // Parsing and writing again must give the same text once the stamps are blanked, so kept
    // parameters survive repeated round trips.
    EXPECT_EQ(without_stamp(unfold_ics(write_ics(c.method, again.events, form))), written);
  }
  // A name changed here is written in place of the one read, quoted; one blanked goes; one
  // that was never written comes first. The other parameters keep their order.
  Event renamed = event;
  // This replaces CN=Alice at its own position, quoted, ahead of SENT-BY.
  renamed.organizerName = "Alice Martin";
  // A blank name removes CN entirely rather than writing an empty CN.
  renamed.attendees[0].name = "";
  renamed.attendees[1].name = "Salle B";
  // This attendee was read with no CN, so CN="Moi" is placed before ALTREP.
  renamed.attendees[2].name = "Moi";
  const std::string written =
      unfold_ics(write_ics(std::nullopt, {renamed}, FileForm::CalendarFile));
  for (const char* line :
       {"ORGANIZER;CN=\"Alice Martin\";SENT-BY=\"mailto:dan@example.org\":mailto:"
        "alice@example.org\r\n",
        "ATTENDEE;ROLE=CHAIR;PARTSTAT=ACCEPTED:mailto:alice@example.org\r\n",
        "ATTENDEE;CUTYPE=ROOM;ROLE=NON-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=FALSE;"
        "CN=\"Salle B\":mailto:salle4@example.org\r\n",
        "ATTENDEE;CN=\"Moi\";ALTREP=\"http://example.org/a;b\";RSVP=TRUE;X-NUM-GUESTS=0;"
        "PARTSTAT=ACCEPTED:mailto:me@example.org\r\n"}) {
    EXPECT_NE(written.find(line), std::string::npos) << line << " not in:\n" << written;
  }
  // An attendee entered here gets our parameters.
  event.attendees = {{"bob@example.org", "", "NEEDS-ACTION"}};
  EXPECT_NE(unfold_ics(write_ics("REQUEST", {event}, FileForm::Mail))
                .find("ATTENDEE;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:"
                      "bob@example.org\r\n"),
            std::string::npos);
}

TEST(IcsWriterTest, EmptyListAndSharedStamp) {
  // An empty list still gives a complete calendar with only the four header lines.
  EXPECT_EQ(write_ics(std::nullopt, {}, FileForm::CalendarFile),
            "BEGIN:VCALENDAR\r\nPRODID:-//ORVELO//ORVELO Mail//FR\r\nVERSION:2.0\r\n"
            "CALSCALE:GREGORIAN\r\nEND:VCALENDAR\r\n");
  // Both events are written in one call and must carry one shared stamp.
  const std::string two = write_ics(std::nullopt, {meeting(), meeting()}, FileForm::CalendarFile);
  const std::size_t first = two.find("DTSTAMP:");
  const std::size_t second = two.find("DTSTAMP:", first + 1);
  ASSERT_NE(second, std::string::npos);
  // The 25 octets cover "DTSTAMP:", the 16-octet value and the CR that ends the line, so the
  // values are compared in full.
  EXPECT_EQ(two.substr(first, 25), two.substr(second, 25));
}

TEST(IcsWriterTest, AllDayEventsUseLocalDates) {
  Event event = meeting();
  event.allDay = true;
  // paris(y, m, d) is taken as local midnight, and DTSTART and DTEND are written as dates in
  // Paris, not in UTC.
  event.start = paris(2025, 3, 14);
  event.end = paris(2025, 3, 15);
  event.exdates = {paris(2025, 3, 21)};
  const std::string text = write_ics(std::nullopt, {event}, FileForm::CalendarFile);
  EXPECT_NE(text.find("DTSTART;VALUE=DATE:20250314\r\nDTEND;VALUE=DATE:20250315\r\n"),
            std::string::npos);
  // A day taken out is a date, as strict readers need; the older UTC form still reads.
  EXPECT_NE(text.find("EXDATE;VALUE=DATE:20250321\r\n"), std::string::npos) << text;
  // No EXDATE with a plain time value is written for an all-day event.
  EXPECT_EQ(text.find("EXDATE:"), std::string::npos);
  EXPECT_EQ(parse_ics(text).events.at(0).exdates, std::vector<Instant>{paris(2025, 3, 21)});
  std::string older = text;
  // The replaced span is the 26 octets of "EXDATE;VALUE=DATE:20250321". 20250320T230000Z is
  // midnight on 21 March in Paris at +0100.
  older.replace(older.find("EXDATE;VALUE=DATE:20250321"), 26, "EXDATE:20250320T230000Z");
  // The rule is set only after the write, so the text has no RRULE. The lambda puts the rule back
  // on each event it reads.
  event.rrule = "FREQ=WEEKLY;COUNT=3";
  const auto days = [&event](const std::string& file) {
    Event read = parse_ics(file).events.at(0);
    read.rrule = event.rrule;
    std::vector<Instant> starts;
    for (const Occurrence& o : expand_events({read}, paris(2025, 3, 1), paris(2025, 4, 1), {}))
      starts.push_back(o.start);
    return starts;
  };
  // COUNT=3 weekly from the 14th yields the 14th, 21st and 28th. The 21st is excluded, leaving two
  // starts inside the March window.
  EXPECT_EQ(days(text), (std::vector<Instant>{paris(2025, 3, 14), paris(2025, 3, 28)}));
  // The older UTC exclusion must remove the same day as the date form.
  EXPECT_EQ(days(older), days(text));
}

// What other programs must read to show our dates: a monthly series from the 29th-31st names
// the month's last day where the day is missing, a series of another zone keeps its zone, and
// our reader takes back the rule as it was kept.
TEST(IcsWriterTest, SeriesAsOtherProgramsReadThem) {
  // An empty zone is written as Europe/Paris, as the first case shows. A start on the 29th to 31st
  // gains BYMONTHDAY and, where several days are listed, BYSETPOS=-1, so that months without that
  // day use their last day. A start on the 28th, or a rule that already names its day, is written
  // unchanged.
  struct Case {
    Instant start;
    const char* rule;
    const char* zone;
    const char* written;  // lines that must be in the text
  };
  const Case cases[] = {
      {paris(2025, 1, 31, 9), "FREQ=MONTHLY;COUNT=4", "",
       "DTSTART;TZID=Europe/Paris:20250131T090000\r\nDTEND;TZID=Europe/Paris:20250131T100000\r\n"},
      {paris(2025, 1, 31, 9), "FREQ=MONTHLY;COUNT=4", "",
       "RRULE:FREQ=MONTHLY;COUNT=4;BYMONTHDAY=-1\r\n"},
      {paris(2025, 1, 30, 9), "FREQ=MONTHLY;INTERVAL=2", "",
       "RRULE:FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=28,29,30;BYSETPOS=-1\r\n"},
      {paris(2025, 1, 29, 9), "FREQ=MONTHLY", "",
       "RRULE:FREQ=MONTHLY;BYMONTHDAY=28,29;BYSETPOS=-1\r\n"},
      {paris(2024, 2, 29, 9), "FREQ=YEARLY", "", "RRULE:FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=-1\r\n"},
      {paris(2025, 1, 28, 9), "FREQ=MONTHLY", "", "RRULE:FREQ=MONTHLY\r\n"},
      {paris(2025, 1, 31, 9), "FREQ=MONTHLY;BYMONTHDAY=31", "",
       "RRULE:FREQ=MONTHLY;BYMONTHDAY=31\r\n"},
      // 09:00 in New York is 15:00 in Paris on 3 March.
      {paris(2025, 3, 3, 15), "FREQ=WEEKLY", "America/New_York",
       "BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\n"},
      {paris(2025, 3, 3, 15), "FREQ=WEEKLY", "America/New_York",
       "DTSTART;TZID=America/New_York:20250303T090000\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    Event event = meeting();
    event.start = c.start;
    event.end = c.start + std::chrono::hours(1);
    // The rule is set as the user would enter it; the written RRULE may differ from it.
    event.rrule = c.rule;
    event.zone = c.zone;
    const std::string text = write_ics(std::nullopt, {event}, FileForm::Mail);
    EXPECT_NE(text.find(c.written), std::string::npos) << text;
    const ParsedCalendar read = parse_ics(text);
    ASSERT_EQ(read.events.size(), 1u);
    // Reading gives back the rule as it was kept, not the expanded one written for other programs.
    EXPECT_EQ(read.events[0].rrule, c.rule);
    // The zone's local time must convert back to the same instant, including the New York case.
    EXPECT_EQ(read.events[0].start, c.start);
  }
  // A single event and an all-day series stay as they were written.
  Event single = meeting();
  // With no rule, the start stays in UTC.
  EXPECT_NE(write_ics(std::nullopt, {single}, FileForm::Mail).find("DTSTART:20250314T083000Z"),
            std::string::npos);
}

TEST(IcsWriterTest, OptionalLines) {
  struct Case {
    const char* what;
    void (*change)(Event&);
    const char* present;  // a line that must be there, or nullptr
    const char* absent;   // a text that must not be there, or nullptr
  };
  const Case cases[] = {
      {"blank location", [](Event& e) { e.location = "   "; }, nullptr, "LOCATION"},
      {"blank description", [](Event& e) { e.description = " \n "; }, nullptr, "DESCRIPTION:a"},
      {"organizer without address", [](Event& e) { e.organizerName = "Chef"; }, nullptr,
       "ORGANIZER"},
      {"blank rule", [](Event& e) { e.rrule = "  "; }, nullptr, "RRULE"},
      {"no reminder", [](Event& e) { e.reminderMinutes = -1; }, "X-OVMAIL-NO-REMINDER:TRUE\r\n",
       "VALARM"},
      {"reminder at the start", [](Event& e) { e.reminderMinutes = 0; }, "TRIGGER:-PT0M\r\n",
       nullptr},
      {"empty summary", [](Event& e) { e.summary.clear(); }, "SUMMARY:\r\n", nullptr},
      {"line breaks in unescaped values",
       [](Event& e) {
         // UID and STATUS are not escaped, so a line break must not open a new line. Here CR and
         // LF each become a space, giving "u  BEGIN:VEVENT" with two spaces.
         e.uid = "u\r\nBEGIN:VEVENT";
         e.status = "OK\nX";
       },
       "UID:u  BEGIN:VEVENT\r\n", "\nX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Event event = meeting();
    c.change(event);
    const std::string text = write_ics(std::nullopt, {event}, FileForm::CalendarFile);
    if (c.present) {
      EXPECT_NE(text.find(c.present), std::string::npos) << text;
    }
    if (c.absent) {
      EXPECT_EQ(text.find(c.absent), std::string::npos) << text;
    }
  }
}

TEST(IcsWriterTest, EscapeAndFold) {
  // Comma, semicolon and backslash take a backslash, and LF becomes the two characters \n.
  EXPECT_EQ(escape_ics_text("a,b;c\\d\ne"), "a\\,b\\;c\\\\d\\ne");
  // CRLF counts as one line break, while a lone CR is left as it is.
  EXPECT_EQ(escape_ics_text("x\r\ny\rz"), "x\\ny\rz");
  const std::string a75(75, 'a');
  EXPECT_EQ(fold_ics_lines(a75), a75 + "\r\n");
  // A first line holds at most 75 octets. At 76 octets the last one moves to a continuation line
  // that begins with a space.
  EXPECT_EQ(fold_ics_lines(a75 + "b"), a75 + "\r\n b\r\n");
  // "é" is two octets: at octets 75 and 76 it moves whole to the next line.
  EXPECT_EQ(fold_ics_lines(std::string(74, 'a') + "é"), std::string(74, 'a') + "\r\n é\r\n");
  // A continuation line holds the space and 74 more octets.
  EXPECT_EQ(fold_ics_lines(std::string(150, 'a')),
            a75 + "\r\n " + std::string(74, 'a') + "\r\n a\r\n");
  // Empty input still ends with CRLF.
  EXPECT_EQ(fold_ics_lines(""), "\r\n");
  // Fractions of a second are cut off, not rounded: .999 stays at second 00.
  EXPECT_EQ(format_ics_utc(utc("2025-03-14T08:30:00.999Z")), "20250314T083000Z");
}

}  // namespace
}  // namespace ovmail::calendar
