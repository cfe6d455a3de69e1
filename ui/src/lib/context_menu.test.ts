import { afterEach, describe, expect, it } from 'vitest';
import { context_menu_guard } from './context_menu';

const PAGE = `
  <p id="text">Texte simple d'une vue</p>
  <input id="input" />
  <textarea id="area"></textarea>
  <div id="editable" contenteditable=""><span id="inside">corps</span></div>
  <div id="editable-true" contenteditable="true">corps</div>
  <div id="editable-false" contenteditable="false">corps</div>
  <p id="blank">   </p>
`;

function right_click(id: string): MouseEvent {
  const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
  document.getElementById(id)!.dispatchEvent(event);
  return event;
}

describe('context_menu_guard', () => {
  let remove = () => {};
  afterEach(() => {
    remove();
    document.getSelection()?.removeAllRanges();
  });

  it.each([
    ['plain text', 'text', true],
    ['an input', 'input', false],
    ['a text area', 'area', false],
    ['an empty contenteditable', 'editable', false],
    ['inside an editable element', 'inside', false],
    ['a contenteditable "true"', 'editable-true', false],
    ['a contenteditable "false"', 'editable-false', true],
  ])('on %s the system menu is cancelled: %s', (_name, id, cancelled) => {
    document.body.innerHTML = PAGE;
    remove = context_menu_guard(document);
    expect(right_click(id).defaultPrevented).toBe(cancelled);
  });

  it.each([
    ['selected text', 'text', false],
    ['a selection of white space only', 'blank', true],
  ])('with %s the system menu is cancelled: %s', (_name, id, cancelled) => {
    document.body.innerHTML = PAGE;
    remove = context_menu_guard(document);
    document.getSelection()!.selectAllChildren(document.getElementById(id)!);
    expect(right_click('text').defaultPrevented).toBe(cancelled);
  });

  it('leaves the system menu once removed', () => {
    document.body.innerHTML = PAGE;
    context_menu_guard(document)();
    expect(right_click('text').defaultPrevented).toBe(false);
  });
});
