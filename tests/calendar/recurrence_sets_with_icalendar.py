# Lists the occurrences of the events of calendar files and mails with their ends, as another
# calendar program reads them: python's icalendar reads the file, dateutil steps the rule, and
# the recurrence set is RFC 5545's: DTSTART, the rule's dates and every RDATE (date, date-time in
# any zone, period; a date in a timed series is the machine's midnight), each instant once,
# EXDATE taken out, an override (RECURRENCE-ID) in place of its occurrence (one that stands for
# no occurrence is left out). A DURATION counts its days on the clock of the event's zone (the
# same time of day so many days later) and its hours exactly; DTEND gives every occurrence the
# same exact length. Arguments: FROM TO (UTC, "YYYYMMDDTHHMMSSZ"), the machine's zone (for times
# without one), then files. Prints, as JSON, one sorted list per calendar: "START/END" of each
# occurrence starting within [FROM, TO), "YYYY-MM-DDTHH:MM:SSZ" for timed events, "YYYY-MM-DD"
# (the end excluded) for all-day ones.
import json
import sys
from datetime import date, datetime, timedelta

import icalendar
import pytz
from dateutil import rrule

from expand_with_icalendar import calendars, from_start, utc

MACHINE = None


def zone_of(prop):
    tzid = prop.params.get("TZID") if hasattr(prop, "params") else None
    return pytz.timezone(tzid) if tzid else MACHINE


def instant(value, zone):
    """An aware instant from what icalendar decoded; dates stay dates."""
    if isinstance(value, datetime):
        if value.tzinfo is None:
            return zone.normalize(zone.localize(value, is_dst=False)).astimezone(pytz.utc)
        return value.astimezone(pytz.utc)
    return value


def wall_clock(moment, zone):
    return moment.astimezone(zone).replace(tzinfo=None)


def after(start, length, zone):
    """start + length: its days on the zone's clock, then its seconds."""
    if isinstance(start, date) and not isinstance(start, datetime):
        return start + length
    days = timedelta(days=length.days)
    local = zone.localize(wall_clock(start, zone) + days, is_dst=False).astimezone(pytz.utc)
    return local + timedelta(seconds=length.seconds)


def values(event, name, all_day):
    """The values of a date property; in a timed series a date is the machine's midnight."""
    props = event.get(name)
    for prop in props if isinstance(props, list) else [props] if props is not None else []:
        zone = zone_of(prop)
        for value in prop.dts:
            at = value.dt
            if not all_day and type(at) is date:
                yield datetime.combine(at, datetime.min.time()), MACHINE
            else:
                yield at, zone


def text(moment):
    if isinstance(moment, datetime):
        return moment.strftime("%Y-%m-%dT%H:%M:%SZ")
    return moment.isoformat()


def occurrences(master, overrides, lo, hi):
    zone = zone_of(master["DTSTART"])
    start = instant(master.decoded("DTSTART"), zone)
    all_day = not isinstance(start, datetime)
    if all_day:
        zone = pytz.utc
    if "DTEND" in master:
        end = instant(master.decoded("DTEND"), zone_of(master["DTEND"]))
        length = lambda at: at + (end - start)
    else:
        duration = master.decoded("DURATION", timedelta(hours=1))
        length = lambda at: after(at, duration, zone)
    # DTSTART is the first occurrence, and COUNT counts it (from_start).
    found = {start: None}
    if "RRULE" in master:
        naive = start if all_day else wall_clock(start, zone)
        recur = icalendar.vRecur(master["RRULE"])
        if "UNTIL" in recur:
            until = recur["UNTIL"][0]
            if isinstance(until, datetime) and until.tzinfo is not None:
                recur["UNTIL"] = [wall_clock(until, zone)]
        first = naive if not all_day else datetime.combine(naive, datetime.min.time())
        _, rule = from_start(rrule.rrulestr(recur.to_ical().decode(), dtstart=first), first)
        window_hi = wall_clock(hi, zone) + timedelta(days=2)
        steps = rule.between(datetime(1900, 1, 1), window_hi, inc=True) if rule else []
        for step in steps:
            found.setdefault(step.date() if all_day else instant(step, zone), None)
    for value, rdate_zone in values(master, "RDATE", all_day):
        if isinstance(value, tuple):
            at = instant(value[0], rdate_zone)
            other = value[1]
            period_end = (after(at, other, rdate_zone) if isinstance(other, timedelta)
                          else instant(other, rdate_zone))
            found.setdefault(at, period_end)
        else:
            found.setdefault(instant(value, rdate_zone), None)
    for value, exdate_zone in values(master, "EXDATE", all_day):
        found.pop(instant(value, exdate_zone), None)
    out = []
    for at, period_end in found.items():
        if at in overrides:
            replaced = overrides.pop(at)
            if replaced is None:
                continue
            at, period_end = replaced
        if not (lo.date() <= at < hi.date() if all_day else lo <= at < hi):
            continue
        out.append(text(at) + "/" + text(period_end if period_end is not None else length(at)))
    return out


def read(data, lo, hi):
    calendar = icalendar.Calendar.from_ical(data)
    masters, overrides = [], {}
    for event in calendar.walk("VEVENT"):
        if "RECURRENCE-ID" in event:
            zone = zone_of(event["DTSTART"])
            start = instant(event.decoded("DTSTART"), zone)
            end = instant(event.decoded("DTEND"), zone_of(event["DTEND"]))
            at = instant(event.decoded("RECURRENCE-ID"), zone_of(event["RECURRENCE-ID"]))
            # A cancelled override takes its occurrence out.
            cancelled = str(event.get("STATUS", "")).upper() == "CANCELLED"
            overrides.setdefault(str(event["UID"]), {})[at] = None if cancelled else (start, end)
        else:
            masters.append(event)
    found = []
    for master in masters:
        found += occurrences(master, overrides.get(str(master["UID"]), {}), lo, hi)
    return sorted(found)


def main():
    global MACHINE
    lo, hi = utc(sys.argv[1]), utc(sys.argv[2])
    MACHINE = pytz.timezone(sys.argv[3])
    print(json.dumps([read(data, lo, hi) for path in sys.argv[4:] for data in calendars(path)]))


main()
