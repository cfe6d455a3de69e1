import { describe, expect, it } from 'vitest';
import { add_recipients, comma_ends_recipient, holds_separator, recipient_label, recipient_valid, suggestions } from './recipients';

describe('recipient texts', () => {
  it.each<[string, boolean, string]>([
    ['anne@example.com', true, 'anne@example.com'],
    ['Anne Martin <anne@example.com>', true, 'Anne Martin'],
    ['"Martin, Anne" <anne@example.com>', true, 'Martin, Anne'],
    ['<anne@example.com>', true, '<anne@example.com>'],
    ['Anne <anne@localhost>', false, 'Anne'],
    ['anne@example.', false, 'anne@example.'],
    ['anne example.com', false, 'anne example.com'],
    ['an ne@example.com', false, 'an ne@example.com'],
    ['a@b@example.com', false, 'a@b@example.com'],
  ])('%s: valid %s, chip %s', (text, valid, label) => {
    expect(recipient_valid(text)).toBe(valid);
    expect(recipient_label(text)).toBe(label);
  });

  it.each<[string, string[], string, string[]]>([
    ['two addresses split at ";"', [], 'a@x.fr; b@x.fr', ['a@x.fr', 'b@x.fr']],
    ['runs of separators and line breaks', [], 'a@x.fr ,;\n\r b@x.fr,', ['a@x.fr', 'b@x.fr']],
    ['a recipient already there is kept once', ['a@x.fr'], 'a@x.fr;c@x.fr', ['a@x.fr', 'c@x.fr']],
    ['a piece repeated in one text is added once', [], 'c@x.fr;c@x.fr', ['c@x.fr']],
    ['blank pieces are dropped', ['a@x.fr'], ' ; , ', ['a@x.fr']],
    ['an invalid recipient is kept as typed', [], 'Bob <bob@intranet>', ['Bob <bob@intranet>']],
    ['words alone before a comma name the bracketed address', [], 'Dupont, Jean <j@x.example>', ['Dupont, Jean <j@x.example>']],
    ['two such names and a plain address', [], 'Dupont, Jean <j@x.fr>, Martin, Anne <a@x.fr>, b@x.fr', ['Dupont, Jean <j@x.fr>', 'Martin, Anne <a@x.fr>', 'b@x.fr']],
    ['a name in three words', [], 'Dupont, Jean, Pierre <p@x.fr>', ['Dupont, Jean, Pierre <p@x.fr>']],
    ['a comma within quotes', [], '"Martin, Anne" <a@x.fr>, "A; B" <b@x.fr>', ['"Martin, Anne" <a@x.fr>', '"A; B" <b@x.fr>']],
    ['a comma within brackets', [], 'Zoé <z,oe@x.fr>', ['Zoé <z,oe@x.fr>']],
    ['words before a bare address stand alone', [], 'Dupont, jean@x.fr', ['Dupont', 'jean@x.fr']],
    ['a semicolon still separates', [], 'Dupont; Jean <j@x.fr>', ['Dupont', 'Jean <j@x.fr>']],
    ['a line break ends an open quote', [], '"Dupont\nb@x.fr', ['"Dupont', 'b@x.fr']],
  ])('adds: %s', (_name, list, typed, expected) => {
    expect(add_recipients(list, typed)).toEqual(expected);
  });

  it.each<[string, boolean]>([
    ['a@x.fr', true],
    ['Jean <j@x.fr>', true],
    ['"Dupont, Jean" <j@x.fr>', true],
    ['Dupont', false],
    ['a@x.fr, Dupont', false],
    ['"Dupont', false],
    ['Jean <j@x.fr', false],
    ['  ', false],
  ])('a comma typed after %j ends the recipient: %s', (typed, ends) => {
    expect(comma_ends_recipient(typed)).toBe(ends);
  });

  it.each<[string, boolean]>([
    ['a@x.fr', false],
    ['a@x.fr;b@x.fr', true],
    ['a@x.fr, b@x.fr', true],
    ['a@x.fr\nb@x.fr', true],
  ])('paste of %j is split: %s', (text, split) => {
    expect(holds_separator(text)).toBe(split);
  });
});

describe('suggestions', () => {
  const contacts = Array.from({ length: 12 }, (_, i) => `Contact ${i} <c${i}@exemple.fr>`);

  it.each<[string, string[], string[], string, string[]]>([
    ['one character suggests nothing', contacts, [], 'c', []],
    ["at most eight, in the contacts' order", contacts, [], 'CONTACT', contacts.slice(0, 8)],
    ['trimmed and compared without case', ['Zoé <zoe@x.fr>'], [], '  ZO ', ['Zoé <zoe@x.fr>']],
    ['not those already recipients', contacts.slice(0, 3), contacts.slice(0, 1), 'contact', contacts.slice(1, 3)],
  ])('%s', (_name, from, list, typed, expected) => {
    expect(suggestions(from, list, typed)).toEqual(expected);
  });
});
