// Types of the `tactile` add-on (tactile.node): the fourteen functions it puts on its exports.
//
// Load it with `require` (or `createRequire` from an ES module) and give the result this
// module's type:
//
//   const tactile: typeof import('./tactile') = require('/path/to/tactile.node');
//
// How every function behaves:
//
// - It runs synchronously on the calling thread and returns its result; none returns a promise.
//   captureWindow blocks that thread for up to 4 seconds. On GNOME and KDE, where the desktop
//   portal asks the user (docs/tactile.md, "On GNOME", "On KDE (KWin)"), the first input call to
//   a window, or its capture, waits for the dialog's answer, for up to 3 minutes.
// - Arguments are read by position. One left off the end of the call takes its default; one
//   passed with the wrong type (`undefined` included) reads as absent (a text), 0 (a whole
//   number) or 0.0 (a coordinate), not as the default. Extra arguments are ignored. Parameters
//   typed as whole numbers are converted as by ToInt32: fractions are cut towards zero, NaN and
//   the infinities read as 0.
// - A failure throws a plain `Error` whose message is one code word (`ErrorCode`) and which has
//   no `code` property. Any function may also throw `AX_ERROR` when it fails internally.
// - Results with structure come back as compact JSON text (`JsonText`), not as objects.
// - Each call reads the desktop afresh; the first call in a process also starts the shared
//   application object, once.
//
// On Linux (docs/tactile.md, "On X11", has the whole story) the desktop is the X
// display named by DISPLAY with the accessibility bus (AT-SPI 2): "trusted" means both answer, a
// bundle id is an application id or X class (see AppInfo.id), a window id is an X window id,
// coordinates are root-window pixels, input goes to the application's window only once the
// add-on raised it and checked that it has the keyboard focus (else NO_WINDOW, see clickAt), and
// calls run one at a time in the process. Between calls the calling
// thread's event loop (without keeping the process alive) takes in the applications'
// accessibility events as they arrive. Once a worker loaded the add-on it stays loaded until the
// process ends. With TACTILE_FAKE_DESKTOP set the add-on uses its fake desktop instead.

import type { Buffer } from 'node:buffer';

declare const jsonShape: unique symbol;

/**
 * A compact JSON text that parses to a `T`. At run time this is an ordinary string: the
 * optional, never-present property only carries `T` to the code that parses it.
 */
export type JsonText<T> = string & { readonly [jsonShape]?: T };

/** The message of every `Error` the add-on throws. */
export type ErrorCode =
  /**
   * Not trusted for accessibility, or the accessibility call was refused (-25211, -25204). On
   * GNOME and KDE also from the input functions when the desktop portal asked the user to share
   * the window and allow control of the keyboard and pointer, and the user refused or closed the
   * dialog (docs/tactile.md, "On GNOME", "On KDE (KWin)").
   */
  | 'ACCESSIBILITY_DENIED'
  /** No running application has the bundle id; also an absent or empty bundle id. */
  | 'APP_NOT_RUNNING'
  /**
   * The application has no accessibility window, the window has no frame, or no such window. On
   * Linux also from the input functions: the application has no window that can take the input
   * (see clickAt).
   */
  | 'NO_WINDOW'
  /** No element has the index in the front window. */
  | 'ELEMENT_NOT_FOUND'
  /** performAction without a non-empty action name. */
  | 'AX_ACTION_MISSING'
  /** pressKey without a non-empty key. */
  | 'AX_KEY_MISSING'
  /** The query for capturable windows failed and the window was not found. */
  | 'CAPTURE_DENIED'
  /** The screenshot came back without an image. */
  | 'CAPTURE_EMPTY'
  /** The image could not be encoded as PNG. */
  | 'CAPTURE_ENCODE'
  /** The platform did not finish the capture within 4 seconds. */
  | 'CAPTURE_TIMEOUT'
  /** An internal failure of the add-on; on Linux also typeText's text that cannot be typed. */
  | 'AX_ERROR'
  /** press failed with this accessibility error number, e.g. `AX_PRESS_-25200`. */
  | `AX_PRESS_${number}`
  /** setValue failed with this accessibility error number. */
  | `AX_SET_${number}`
  /** performAction failed with this accessibility error number. */
  | `AX_ACTION_${number}`;

/** What the add-on throws: an `Error` with a code word as its message and nothing more. */
export interface TactileError extends Error {
  message: ErrorCode;
}

/**
 * 0 regular (has a Dock icon and menus), 1 accessory, 2 prohibited (background only). On Linux 0
 * for an application with an on-screen top-level window, else 2.
 */
export type ActivationPolicy = 0 | 1 | 2;

/** One running application, as listApps reports it. */
export interface AppInfo {
  /**
   * The bundle id, the name the other functions take. On Linux: the application id of its
   * top-level windows (`_GTK_APPLICATION_ID`) where they have one, else the class part of their
   * WM_CLASS (shown windows first, else hidden ones), else (no window) the application id it
   * owns on the session bus, else its name on the accessibility bus; the first id a process is
   * given stays its id while it runs, so it is the same for the application's whole life and in
   * every run. An application running without a window is listed, and answers NO_WINDOW.
   */
  id: string;
  /** The localized name; on Linux the application's name on the accessibility bus. */
  displayName: string;
  pid: number;
  isRunning: true;
  policy: ActivationPolicy;
  /** The bundle's folder, when the application has one; on Linux the process's executable. */
  path?: string;
}

/**
 * A window's frame in global display coordinates, whole numbers (halves rounded away from
 * zero). It comes from the application's largest on-screen window-list entry (layer 0, visible,
 * at least 48 by 48 points) and otherwise from the window's accessibility frame. On Linux: the
 * largest on-screen top-level X window of the process, in root-window pixels.
 */
export interface WindowFrame {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The observed window. Without a frame, x, y, width and height are all 0. */
export interface ObservedWindow extends WindowFrame {
  /**
   * The window-list number that captureWindow takes; 0 when the window has no entry there. On
   * Linux the X window id.
   */
  windowId: number;
  /** The window's accessibility title, when it has one. */
  title?: string;
}

/** One element of the front window's accessibility tree. */
export interface ObservedElement {
  /** Its number in the pre-order walk (the window is 0), as press, setValue and performAction take it. */
  index: number;
  /**
   * The accessibility role, "AXUnknown" when it has none. On Linux the AT-SPI role as its
   * equivalent here (push button "AXButton", entry "AXTextField", label "AXStaticText", ...), and
   * "AXUnknown" for roles without one.
   */
  role: string;
  /**
   * A text field, text area or combo box, or an element whose value can be set (on Linux:
   * editable text, or a value other than a progress or level bar).
   */
  editable: boolean;
  /** The title, else the description (at most 500 UTF-16 units); on Linux the name, else the description. */
  name?: string;
  /**
   * The value as text: numbers in their shortest form, booleans "true"/"false" (at most 500
   * units). On Linux "1"/"0" for check boxes, radio and toggle buttons, the number of a slider,
   * spin button or progress bar, else the element's text.
   */
  value?: string;
  /**
   * Position relative to the window's frame; only when the position is readable and the window
   * has a frame. Adding the window's x and y gives the global point clickAt takes. On Linux in
   * the frame's pixels whatever the toolkit's scale, and left out where the toolkit does not
   * know the element's place (scrolled out of view).
   */
  x?: number;
  y?: number;
  /** Size, each only when greater than 0 and the position is readable. */
  width?: number;
  height?: number;
}

/** What observe reports: the window and the first 500 elements of its tree, at most 24 levels deep. */
export interface ObserveResult {
  window: ObservedWindow;
  elements: ObservedElement[];
}

/**
 * The JSON text `{}`, which observe returns instead of its result when a text read from the
 * application cannot be written as UTF-8 (it holds an unpaired surrogate).
 */
export interface UnwritableResult {
  window?: never;
  elements?: never;
}

/**
 * 0 left, 1 right, 2 other (middle). The add-on clicks the left button for any other number,
 * which is why the type admits these three only.
 */
export type MouseButton = 0 | 1 | 2;

/**
 * The key names pressKey knows, in any letter case. "enter" is the Return key; "delete" and
 * "backspace" delete backwards.
 */
export type NamedKey =
  | 'a' | 'b' | 'c' | 'd' | 'e' | 'f' | 'g' | 'h' | 'i' | 'j' | 'k' | 'l' | 'm'
  | 'n' | 'o' | 'p' | 'q' | 'r' | 's' | 't' | 'u' | 'v' | 'w' | 'x' | 'y' | 'z'
  | 'return' | 'enter' | 'tab' | 'space' | 'delete' | 'backspace' | 'escape' | 'esc'
  | 'forwarddelete' | 'left' | 'right' | 'down' | 'up';

/**
 * Whether this process is trusted for accessibility. On Linux: whether the X display and the
 * accessibility bus answer. Never prompts, never throws.
 */
export declare function isTrusted(): boolean;

/**
 * The running applications that have both a bundle id and a name, in the system's order. On
 * Linux the applications on the accessibility bus that have a process.
 */
export declare function listApps(): JsonText<AppInfo[]>;

/**
 * The front window of the application and its accessibility tree.
 *
 * The application is the one with exactly this bundle id, a regular one first; its front window
 * is the first of its accessibility windows (on Linux its active window, else its first showing
 * one). The text is `{}` instead when a text read from the application cannot be written as
 * UTF-8 (`UnwritableResult`).
 *
 * @throws {TactileError} APP_NOT_RUNNING (also for an absent or empty bundle id, before trust is
 *   checked), ACCESSIBILITY_DENIED, NO_WINDOW.
 */
export declare function observe(bundleId: string): JsonText<ObserveResult | UnwritableResult>;

/**
 * The frame of the application's front window.
 *
 * @throws {TactileError} APP_NOT_RUNNING (also for an absent or empty bundle id, before trust is
 *   checked), ACCESSIBILITY_DENIED, NO_WINDOW (also when the window has no frame).
 */
export declare function windowFrame(bundleId: string): JsonText<WindowFrame>;

/**
 * A PNG (8-bit RGBA) of the on-screen window with this window-list number (observe's
 * `window.windowId`), at twice its size in points, at least 1 by 1 pixel, without the cursor.
 * Needs no accessibility trust. Blocks for up to 4 seconds. On Linux: the X window's pixels
 * (XGetImage), each repeated 2 by 2; parts covered by other windows show what is on the screen
 * there, parts past the screen's edge are transparent.
 *
 * @throws {TactileError} NO_WINDOW (window id 0, absent or not a number, or no such window),
 *   CAPTURE_DENIED, CAPTURE_EMPTY, CAPTURE_ENCODE, CAPTURE_TIMEOUT.
 */
export declare function captureWindow(windowId: number): Buffer;

/**
 * Performs "AXPress" on the element with this observe index in the application's front window.
 * On Linux the element's click, press, activate, toggle or jump action, else its first one.
 *
 * @param index - A whole number; passing `undefined` reads as 0 (the window itself), leaving it
 *   out as -1 (no element).
 * @throws {TactileError} APP_NOT_RUNNING, ACCESSIBILITY_DENIED (also when the action is
 *   refused), NO_WINDOW, ELEMENT_NOT_FOUND, `AX_PRESS_<error number>`.
 */
export declare function press(bundleId: string, index: number): 'ok';

/**
 * Focuses the element with this observe index, then sets its value (a failed focus is ignored).
 * On Linux: replaces its editable text, or sets its number (a text that is not a number gives
 * `AX_SET_-25201`).
 *
 * @param value - The new value; left out (or not a text) it empties the element.
 * @throws {TactileError} APP_NOT_RUNNING, ACCESSIBILITY_DENIED (also when setting is refused),
 *   NO_WINDOW, ELEMENT_NOT_FOUND, `AX_SET_<error number>`.
 */
export declare function setValue(bundleId: string, index: number, value?: string): 'ok';

/**
 * Performs the named accessibility action (e.g. "AXShowMenu", "AXRaise") on the element with
 * this observe index. On Linux "AXPress" as press, "AXShowMenu" the menu or popup action,
 * "AXConfirm" activate, and any other name one of the element's AT-SPI action names (any letter
 * case); `AX_ACTION_-25206` when it has no such action.
 *
 * @throws {TactileError} AX_ACTION_MISSING (absent or empty action, before anything else),
 *   APP_NOT_RUNNING, ACCESSIBILITY_DENIED (also when the action is refused), NO_WINDOW,
 *   ELEMENT_NOT_FOUND, `AX_ACTION_<error number>`.
 */
export declare function performAction(bundleId: string, index: number, action: string): 'ok';

/**
 * Posts `count` clicks (clamped to 1 to 3, as single, double, triple click) of `button` at the
 * global display point (x, y) to the application's process. Posting does not wait for the
 * application. On Linux (for every input function): input reaches the named application or
 * nothing. The add-on first brings its window forward (the one with the keyboard focus, else its
 * largest on-screen window on any X screen, else its largest minimised one, un-minimised; a
 * window the application hid is never shown), raises it, gives it the keyboard focus and waits
 * up to 1 second for the focus to arrive; then it sends XTest events (coordinates: pixels of the
 * root window of that window's screen), checking before each batch that the window still has
 * the focus and, for a press, a scroll or the start of a drag, that the point lies on a window of
 * the application. It throws NO_WINDOW, having posted nothing, when the focus did not arrive or
 * the first check fails, and NO_WINDOW, having posted nothing more (a pressed button is
 * released), when a later one fails. Buttons 0 left, 1 right, 2 middle; a double click is two
 * clicks in a row.
 *
 * @param x - Default 0.
 * @param y - Default 0.
 * @param button - Default 0 (left).
 * @param count - Default 1.
 * @throws {TactileError} ACCESSIBILITY_DENIED (checked first), APP_NOT_RUNNING, NO_WINDOW (Linux).
 */
export declare function clickAt(
  bundleId: string,
  x?: number,
  y?: number,
  button?: MouseButton,
  count?: number,
): 'ok';

/**
 * Posts a left-button drag from (fromX, fromY) to (toX, toY), global display coordinates: the
 * button goes down at the start, moves through four points a quarter of the way apart, and goes
 * up at the end. Every coordinate defaults to 0. On Linux the start must lie on a window of the
 * application (see clickAt); the end may lie anywhere.
 *
 * @throws {TactileError} ACCESSIBILITY_DENIED (checked first), APP_NOT_RUNNING, NO_WINDOW (Linux).
 */
export declare function drag(
  bundleId: string,
  fromX?: number,
  fromY?: number,
  toX?: number,
  toY?: number,
): 'ok';

/**
 * Types the text as Unicode key events of at most 16 UTF-16 units each, never splitting a
 * surrogate pair. Without text (or with one that is not a text) nothing is posted. On Linux every
 * character is typed exactly, whatever Caps Lock, Shift Lock or the keyboard layout group are
 * set to, also one the keyboard map has no key for (typed on a spare key code lent to it for the
 * call; the keyboard map is as before when the call answers). Line feed, carriage return and the
 * pair "\r\n" type one Return each (a chunk never ends between "\r" and "\n"), tab types Tab.
 * Any other control character (U+0000 to U+001F, U+007F to U+009F) cannot be typed: the call
 * throws AX_ERROR and types nothing, as it does for a character without a key when the keyboard
 * map has no spare key code left.
 *
 * @throws {TactileError} ACCESSIBILITY_DENIED (checked first), APP_NOT_RUNNING, AX_ERROR (Linux:
 *   a character that cannot be typed, before anything is typed), NO_WINDOW (Linux, see clickAt).
 */
export declare function typeText(bundleId: string, text?: string): 'ok';

/**
 * Presses a key or a combination such as "cmd+shift+left". One UTF-16 unit is typed as that
 * character; otherwise the last part after "+" is the key (a `NamedKey`, or one character) and
 * the parts before it the modifiers: cmd/command/super, shift, alt/option, ctrl/control (others
 * are ignored). Names match in any letter case. An unknown key posts nothing. On Linux
 * cmd/command/super press Super and alt/option Alt; a one-unit key is typed as typeText types it.
 *
 * @throws {TactileError} AX_KEY_MISSING (absent or empty key, checked first),
 *   ACCESSIBILITY_DENIED, APP_NOT_RUNNING, AX_ERROR and NO_WINDOW (Linux, as typeText).
 */
export declare function pressKey(bundleId: string, key: NamedKey | (string & {})): 'ok';

/**
 * Posts one scroll-wheel event at (x, y), global display coordinates, moving dy lines vertically
 * and dx lines horizontally. Every argument after the bundle id defaults to 0; dx and dy are
 * whole numbers. On Linux one wheel step per line: dy > 0 up, dy < 0 down, dx > 0 left, dx < 0
 * right, at most 1,000 steps per direction; the point must lie on a window of the application
 * (see clickAt).
 *
 * @throws {TactileError} ACCESSIBILITY_DENIED (checked first), APP_NOT_RUNNING, NO_WINDOW (Linux).
 */
export declare function scroll(
  bundleId: string,
  x?: number,
  y?: number,
  dx?: number,
  dy?: number,
): 'ok';

/**
 * Pastes the text into the application with cmd+v through the general pasteboard, then puts
 * back the pasteboard's earlier plain-text string (other earlier contents are lost) once the
 * application has read the new text, or after 1 second. Without text it pastes the empty text.
 * On Linux: ctrl+v through the CLIPBOARD selection, whose owner the add-on stays (a thread of
 * its own) for the new text and then for the earlier one, until another application takes it.
 * The earlier text comes back once the target application itself read the new one (a clipboard
 * manager that reads every text does not count), or after 1 second; an earlier text of any size
 * up to about 16 MiB survives, also one its owner sent in pieces. When the process ends while the
 * add-on still serves the earlier text, it is handed to the clipboard manager if one runs; else
 * it is gone, as when the application that copied it quits.
 *
 * @throws {TactileError} ACCESSIBILITY_DENIED (checked first), APP_NOT_RUNNING, NO_WINDOW (Linux, see clickAt).
 */
export declare function paste(bundleId: string, text?: string): 'ok';

// Only what is exported above is part of the module.
export {};
