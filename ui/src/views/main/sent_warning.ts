// The warning of a message that left but whose copy was not kept. The composer closed when the
// server accepted the message, so the main window tells it, after its own "Message envoyé".
import { useEvent } from '../../lib/events';

export function useSentWarning(show: (text: string) => void): void {
  useEvent('mail-sent-warning', ({ text }) => show(text));
}
