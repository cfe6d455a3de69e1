// Each window's view is its own chunk, loaded when the window shows it: a message window does
// not parse the composer. The main window is the exception: it is the one that starts with the
// program, and it comes with the page's first script rather than after it, its first answers
// asked at once.
import type { ComponentType } from 'preact';
import type { ViewName } from '../lib/views';
import { MainWindow } from './main/MainWindow';
import { ask_start } from './main/start';

// The longest the main window's first frame waits for its rows.
const MAIN_START_WAIT_MS = 150;

export type ViewComponent = ComponentType<{ query: URLSearchParams }>;

export const VIEW_LOADERS: Record<ViewName, () => Promise<ViewComponent>> = {
  main: () => ask_start(MAIN_START_WAIT_MS).then(() => MainWindow),
  compose: () => import('./compose/ComposeWindow').then((module) => module.ComposeWindow),
  calendar: () => import('./calendar/CalendarWindow').then((module) => module.CalendarWindow),
  settings: () => import('./settings/SettingsWindow').then((module) => module.SettingsWindow),
  message: () => import('./message/MessageWindow').then((module) => module.MessageWindow),
  print: () => import('./print/PrintWindow').then((module) => module.PrintWindow),
};
