// Each window's view is its own chunk, loaded when the window shows it: a message window does
// not parse the composer, and the first paint carries only the page's shell.
import type { ComponentType } from 'preact';
import type { ViewName } from '../lib/views';

export type ViewComponent = ComponentType<{ query: URLSearchParams }>;

export const VIEW_LOADERS: Record<ViewName, () => Promise<ViewComponent>> = {
  main: () => import('./main/MainWindow').then((module) => module.MainWindow),
  compose: () => import('./compose/ComposeWindow').then((module) => module.ComposeWindow),
  calendar: () => import('./calendar/CalendarWindow').then((module) => module.CalendarWindow),
  settings: () => import('./settings/SettingsWindow').then((module) => module.SettingsWindow),
  message: () => import('./message/MessageWindow').then((module) => module.MessageWindow),
  print: () => import('./print/PrintWindow').then((module) => module.PrintWindow),
};
