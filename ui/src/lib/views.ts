// Which view a window shows, by the words of its address's query.

export type ViewName = 'compose' | 'calendar' | 'settings' | 'message' | 'print' | 'main';

const VIEW_WORDS: readonly ViewName[] = ['compose', 'calendar', 'settings', 'message', 'print'];

/** The first of the view words present in the query decides; its value is not read. */
export function choose_view(query: URLSearchParams): ViewName {
  return VIEW_WORDS.find((word) => query.has(word)) ?? 'main';
}
