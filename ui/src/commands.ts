// The commands of the page bridge (docs/bridge.md): for each, the named arguments it takes and
// what it resolves with, so that invoke('name', args) is checked against them. Every error is
// the rejection value (a text), so it has no type here.

export interface Settings {
  hotkey: string;
  cancelHotkey: string;
  language: string;
  autoPaste: boolean;
  apiBaseUrl: string;
  initialPrompt: string;
}

export interface Subscription {
  active: boolean;
  renewsAt: string | null;
}

export interface Account {
  userId?: string;
  email?: string;
  name?: string;
  avatarUrl?: string | null;
  freeRemainingSeconds: number;
  walletBalanceVnd: number;
  subscription: Subscription;
}

export interface TranscribeResponse {
  text: string;
  seconds?: number;
  chargedVnd?: number;
  account?: Account;
}

export interface UpdateInfo {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
}

/** A command that takes no arguments. */
type NoArgs = Record<string, never>;

/** The program's own commands (src/lib/commands.cpp). */
export interface ProgramCommands {
  start_recording: { args: NoArgs; result: null };
  stop_and_transcribe: { args: NoArgs; result: TranscribeResponse };
  cancel_recording: { args: NoArgs; result: null };
  is_recording: { args: NoArgs; result: boolean };
  get_settings: { args: NoArgs; result: Settings };
  set_settings: { args: { settings: Settings }; result: null };
  get_token: { args: NoArgs; result: string | null };
  set_token: { args: { token: string }; result: null };
  clear_token: { args: NoArgs; result: null };
  open_login: { args: NoArgs; result: null };
  // The service's JSON answer, of whatever form the path gives.
  api_get: { args: { path: string }; result: unknown };
  api_post: { args: { path: string; body?: unknown }; result: unknown };
}

/** The facility commands that the page uses. */
export interface FacilityCommands {
  'plugin:event|listen': { args: { event: string; handler: number }; result: number };
  'plugin:event|unlisten': { args: { event: string; eventId: number }; result: null };
  'plugin:app|version': { args: NoArgs; result: string };
  // The program restarts: the call never answers.
  'plugin:process|restart': { args: NoArgs; result: never };
  'plugin:updater|check': { args: NoArgs; result: UpdateInfo | null };
  'plugin:updater|download_and_install': { args: { rid: number; onEvent: number }; result: null };
}

export interface Commands extends ProgramCommands, FacilityCommands {}

export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]['args'];
export type CommandResult<K extends CommandName> = Commands[K]['result'];

/** The arguments after the command's name: optional where the command takes none. */
export type ArgsParameter<K extends CommandName> =
  {} extends CommandArgs<K> ? [args?: CommandArgs<K>] : [args: CommandArgs<K>];
