# Expands the recurring events of calendar files and mails as another calendar program would:
# python's icalendar reads them, dateutil steps each rule in the wall-clock time of the event's
# own zone, its start the first occurrence as RFC 5545 says (see from_start). Arguments: FROM TO
# (UTC, "YYYYMMDDTHHMMSSZ"), "--tzid=NAME=ZONE" for each TZID that names no zone (a Windows name)
# and comes without VTIMEZONE, then files; a file that is a mail gives each of its calendar
# parts. Prints, as JSON, one list per calendar read: the starts within [FROM, TO),
# "YYYY-MM-DDTHH:MM:SSZ" for timed events, "YYYY-MM-DD" for all-day ones. Each instant is
# computed twice, through the zone named by TZID and through the file's own VTIMEZONE, and the
# two must agree; a TZID that names no zone is read by its VTIMEZONE alone.
import email
import json
import sys
from datetime import date, datetime, time, timedelta

import icalendar
import pytz
from dateutil import rrule


def utc(text):
    return pytz.utc.localize(datetime.strptime(text, "%Y%m%dT%H%M%SZ"))


def localize(zone, naive):
    # RFC 5545 3.3.5: a repeated time is its first instant, a skipped one takes the offset that
    # held before the gap.
    try:
        return zone.localize(naive, is_dst=None).astimezone(pytz.utc)
    except pytz.AmbiguousTimeError:
        return zone.localize(naive, is_dst=True).astimezone(pytz.utc)
    except pytz.NonExistentTimeError:
        return zone.localize(naive, is_dst=False).astimezone(pytz.utc)


MEANS = {}


def from_start(rule, first):
    """The rule's dates as RFC 5545 counts them (3.3.10): the start is the first, and COUNT
    counts it. dateutil leaves out a start that is none of its rule's dates and counts the rule's
    dates alone: such a start is given apart here, and the rule then gives one date fewer.
    Returns the dates given apart and the rule (None when it gives nothing more)."""
    if next(iter(rule), None) == first:
        return [], rule
    if rule._count is not None:
        rule = rule.replace(count=rule._count - 1) if rule._count > 1 else None
    return [first], rule


def expand(data, lo, hi):
    calendar = icalendar.Calendar.from_ical(data)
    own_zones = {str(tz["TZID"]): tz.to_tz() for tz in calendar.walk("VTIMEZONE")}
    found = []
    for event in calendar.walk("VEVENT"):
        start = event.decoded("DTSTART")
        all_day = not isinstance(start, datetime)
        tzid = event["DTSTART"].params.get("TZID")
        if all_day:
            zones = [pytz.utc]
            naive = datetime.combine(start, time())
        elif start.tzinfo is None and not tzid:
            sys.exit("floating start")
        else:
            if tzid in MEANS:
                named = pytz.timezone(MEANS[tzid])
            elif tzid and tzid not in pytz.all_timezones_set:
                if tzid not in own_zones:
                    sys.exit("no VTIMEZONE for " + tzid)
                named = own_zones[tzid]
            else:
                named = pytz.timezone(tzid) if tzid else pytz.utc
            zones = [named]
            if tzid and tzid not in MEANS and named is not own_zones.get(tzid):
                if tzid not in own_zones:
                    sys.exit("no VTIMEZONE for " + tzid)
                zones.append(own_zones[tzid])
            # The wall-clock time as written, whatever zone the library took the TZID for.
            naive = start.replace(tzinfo=None) if tzid else start.astimezone(named).replace(tzinfo=None)
        recur = event.get("RRULE")
        if recur is None:
            sys.exit("no RRULE")
        recur = icalendar.vRecur(recur)
        if "UNTIL" in recur:
            until = recur["UNTIL"][0]
            if isinstance(until, datetime) and until.tzinfo is not None:
                until = until.astimezone(zones[0]).replace(tzinfo=None)
            recur["UNTIL"] = [until]
        apart, rule = from_start(rrule.rrulestr(recur.to_ical().decode(), dtstart=naive), naive)
        excluded = set()
        exdates = event.get("EXDATE")
        for group in exdates if isinstance(exdates, list) else [exdates] if exdates else []:
            for value in group.dts:
                excluded.add(value.dt if not isinstance(value.dt, datetime)
                             else value.dt.astimezone(pytz.utc))
        window_lo = lo.replace(tzinfo=None) - timedelta(days=2)
        window_hi = hi.replace(tzinfo=None) + timedelta(days=2)
        steps = [step for step in apart if window_lo <= step <= window_hi]
        for step in steps + (rule.between(window_lo, window_hi, inc=True) if rule else []):
            if all_day:
                if step.date() in excluded:
                    continue
                if lo.date() <= step.date() < hi.date():
                    found.append(step.date().isoformat())
                continue
            instants = {localize(zone, step) for zone in zones}
            if len(instants) != 1:
                sys.exit("the VTIMEZONE and the zone disagree at %s: %s" % (step, instants))
            instant = instants.pop()
            if instant in excluded or not lo <= instant < hi:
                continue
            found.append(instant.strftime("%Y-%m-%dT%H:%M:%SZ"))
    return sorted(found)


def calendars(path):
    """The calendars of a file: itself, or each calendar part of a mail."""
    with open(path, "rb") as f:
        data = f.read()
    if data.startswith(b"BEGIN:VCALENDAR"):
        yield data
        return
    for part in email.message_from_bytes(data).walk():
        if part.get_content_type() in ("text/calendar", "application/ics"):
            yield part.get_payload(decode=True)


def main():
    lo, hi = utc(sys.argv[1]), utc(sys.argv[2])
    out = []
    for path in sys.argv[3:]:
        if path.startswith("--tzid="):
            name, zone = path[len("--tzid="):].rsplit("=", 1)
            MEANS[name] = zone
            continue
        out += [expand(data, lo, hi) for data in calendars(path)]
    print(json.dumps(out))


if __name__ == "__main__":
    main()
