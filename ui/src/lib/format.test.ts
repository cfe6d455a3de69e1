import { describe, expect, it } from 'vitest';
import { attachment_badge, decimal_text, full_date, initials, list_date, same_day, size_text, time_text } from './format';

const local = (y: number, m: number, d: number, h = 0, min = 0) => new Date(y, m - 1, d, h, min).getTime();

describe('list_date', () => {
  const cases: [string, Date, number | null | undefined, string][] = [
    ['zero shows nothing', new Date(2024, 2, 15, 10, 30), 0, ''],
    ['absent shows nothing', new Date(2024, 2, 15, 10, 30), undefined, ''],
    ['earlier today', new Date(2024, 2, 15, 10, 30), local(2024, 3, 15, 8, 5), '08:05'],
    ['later today', new Date(2024, 2, 15, 10, 30), local(2024, 3, 15, 23, 59), '23:59'],
    ['23:59 yesterday', new Date(2024, 2, 15, 10, 30), local(2024, 3, 14, 23, 59), 'Hier'],
    ['midnight yesterday', new Date(2024, 2, 15, 10, 30), local(2024, 3, 14, 0, 0), 'Hier'],
    ['two days ago', new Date(2024, 2, 15, 10, 30), local(2024, 3, 13, 23, 59), '13 mars'],
    ['1 January this year', new Date(2024, 2, 15, 10, 30), local(2024, 1, 1, 9, 0), '1 janv.'],
    ['February this year', new Date(2024, 2, 15, 10, 30), local(2024, 2, 12, 9, 0), '12 févr.'],
    ['later this year', new Date(2024, 2, 15, 10, 30), local(2024, 5, 3, 9, 0), '3 mai'],
    ['31 December last year', new Date(2024, 2, 15, 10, 30), local(2023, 12, 31, 12, 0), '31/12/23'],
    ['an older year', new Date(2024, 2, 15, 10, 30), local(2009, 1, 5, 12, 0), '05/01/09'],
    ['yesterday across the new year', new Date(2024, 0, 1, 9, 0), local(2023, 12, 31, 22, 0), 'Hier'],
    ['yesterday across a leap day', new Date(2024, 2, 1, 9, 0), local(2024, 2, 29, 22, 0), 'Hier'],
  ];
  it.each(cases)('%s', (_name, now, time, expected) => {
    expect(list_date(time, now)).toBe(expected);
  });
});

describe('full_date', () => {
  it.each([
    [local(2024, 1, 5, 14, 5), 'vendredi 5 janvier 2024 à 14:05'],
    [local(2023, 8, 20, 9, 0), 'dimanche 20 août 2023 à 09:00'],
    [0, ''],
  ])('%s gives "%s"', (time, expected) => {
    expect(full_date(time)).toBe(expected);
  });
});

describe('size_text', () => {
  it.each([
    [0, '0 o'],
    [1023, '1023 o'],
    [1024, '1 Ko'],
    [1535, '1 Ko'],
    [1536, '2 Ko'],
    [1048575, '1024 Ko'],
    [1048576, '1,0 Mo'],
    [1310720, '1,3 Mo'],
    [1572864, '1,5 Mo'],
    [10 * 1048576 - 1, '10,0 Mo'],
    [5 * 1024 ** 3, '5120,0 Mo'],
  ])('%d bytes give "%s"', (bytes, expected) => {
    expect(size_text(bytes)).toBe(expected);
  });
});

describe('decimal_text', () => {
  it.each([
    [14.2, '14.2'],
    [12.5, '12.5'],
    [42, '42'],
    [0.1 + 0.2, '0.30000000000000004'],
    [-3.5, '-3.5'],
    [1e-7, '0.0000001'],
    [-1.25e-8, '-0.0000000125'],
    [1e21, '1000000000000000000000'],
    [1.5e22, '15000000000000000000000'],
  ])('%d is written "%s"', (value, expected) => {
    expect(decimal_text(value)).toBe(expected);
  });
});

describe('attachment_badge', () => {
  it.each<[string, string]>([
    ['rapport.pdf', 'PDF'],
    ['rapport.PDF', 'PDF'],
    ['photo.jpeg2000', 'JPEG'],
    ['archive.tar.gz', 'GZ'],
    ['archive.tar.gzip', 'GZIP'],
    ['LISEZMOI', 'LISE'],
    ['.bashrc', 'BASH'],
    ['notes.', ''],
    ['été.écho', 'ÉCHO'],
    ['math.\u{1D538}\u{1D539}\u{1D53B}\u{1D53C}\u{1D53D}', '\u{1D538}\u{1D539}\u{1D53B}\u{1D53C}'],
  ])('%s has the badge %j', (name, badge) => {
    expect(attachment_badge(name)).toBe(badge);
  });
});

describe('initials', () => {
  it.each([
    ['', '', '?'],
    [null, null, '?'],
    ['Jean Dupont', 'x@y.fr', 'JD'],
    ['Madonna', 'm@y.fr', 'M'],
    ['', 'jean.dupont@exemple.fr', 'JD'],
    ['', 'bob@exemple.fr', 'BE'],
    ['"Dupont, Jean"', '', 'DJ'],
    ["o'brien-smith", '', 'OS'],
    ['élodie   martin', '', 'ÉM'],
    ['__--..', 'a@b.fr', '?'],
    ['😀 Bob', '', '😀B'],
  ])('(%s, %s) gives "%s"', (name, address, expected) => {
    expect(initials(name, address)).toBe(expected);
  });
});

describe('time_text and same_day', () => {
  it('writes two-digit hours and minutes', () => {
    expect(time_text(local(2024, 1, 5, 7, 3))).toBe('07:03');
  });
  it.each([
    [local(2024, 1, 5, 0, 0), local(2024, 1, 5, 23, 59), true],
    [local(2024, 1, 5, 23, 59), local(2024, 1, 6, 0, 0), false],
    [local(2023, 1, 5, 12, 0), local(2024, 1, 5, 12, 0), false],
  ])('same_day(%d, %d) is %s', (a, b, expected) => {
    expect(same_day(a, b)).toBe(expected);
  });
});
