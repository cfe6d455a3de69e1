// What every transport of the page offers: commands, events and window operations.

export interface WindowSpec {
  label: string;
  url: string;
  title: string;
  width: number;
  height: number;
  minWidth: number;
  minHeight: number;
  fileDrop: boolean;
}

export interface MessageBox {
  message: string;
  title: string;
  kind: string;
  okLabel: string;
  cancelLabel: string;
}

export interface DragOut {
  items: string[];
  icon: string;
  mode: string;
}

export interface Transport {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  emit(name: string, payload: unknown): Promise<void>;
  subscribe(name: string): void;
  create_window(spec: WindowSpec): Promise<void>;
  focus_window(label: string): Promise<boolean>;
  window_exists(label: string): Promise<boolean>;
  close_window(): Promise<void>;
  /** While on, a close request of this window sends it "window-close-requested" instead. */
  intercept_close(on: boolean): Promise<void>;
  destroy_window(): Promise<void>;
  set_title(title: string): Promise<void>;
  message_box(box: MessageBox): Promise<string>;
  open_external(url: string): Promise<void>;
  start_drag_out(drag: DragOut): Promise<string>;
  app_version(): Promise<string>;
}

/** Turns whatever a failed call produced into the text the views show. */
export function error_text(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}
