#pragma once

// The window core: classes, a window table, window procedures, and one
// message queue per thread (made on the thread's first use of a window or
// queue call, dropped when the thread ends). Windows belong to the thread
// that created them; messages posted to a window go to that thread's queue,
// and a message sent from another thread waits until the owner's
// GetMessageW or PeekMessageW runs it. Any thread.

#include "compat/src/WinTypes.h"

#define WM_CREATE 0x0001u
#define WM_DESTROY 0x0002u
#define WM_CLOSE 0x0010u
#define WM_QUIT 0x0012u
#define WM_NCCREATE 0x0081u
#define WM_NCDESTROY 0x0082u
#define WM_TIMER 0x0113u
#define WM_DEVICECHANGE 0x0219u
#define WM_USER 0x0400u
#define USER_TIMER_MINIMUM 0x0000000Au

#define CS_VREDRAW 0x0001u
#define CS_HREDRAW 0x0002u
#define WS_OVERLAPPED 0x00000000u
#define WS_POPUP 0x80000000u
#define WS_VISIBLE 0x10000000u
#define WS_EX_TOOLWINDOW 0x00000080u
#define CW_USEDEFAULT ((int)0x80000000)

#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u
#define QS_ALLINPUT 0x04FFu

#define MAKEINTRESOURCEW(i) ((LPCWSTR)(uintptr_t)(WORD)(i))
#define MAKEINTATOM(i) ((LPCWSTR)(uintptr_t)(WORD)(i))
#define IDI_APPLICATION MAKEINTRESOURCEW(32512)
#define IDC_ARROW MAKEINTRESOURCEW(32512)
#define BLACK_BRUSH 4

typedef LRESULT (*WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef uintptr_t UINT_PTR;
typedef void (*TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);

typedef struct tagWNDCLASSEXW {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
  HICON hIconSm;
} WNDCLASSEXW;

typedef struct tagCREATESTRUCTW {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCWSTR lpszName;
  LPCWSTR lpszClass;
  DWORD dwExStyle;
} CREATESTRUCTW;

// A rectangle in screen coordinates: right and bottom are exclusive.
typedef struct tagRECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
} RECT;

typedef struct tagPOINT {
  LONG x;
  LONG y;
} POINT;

typedef struct tagMSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;  // platform clock, ms
  POINT pt;
} MSG;

// 0 when the name is taken or on an injected "RegisterClassExW" fault.
ATOM RegisterClassExW(const WNDCLASSEXW* windowClass);
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance);

// Sends WM_NCCREATE (lParam: the CREATESTRUCTW; FALSE ends the creation) and
// then WM_CREATE (-1 destroys the window) before it returns. `className` is
// a name or MAKEINTATOM(atom). Null for an unknown class, a refused creation
// or an injected "CreateWindowExW" fault.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
// WM_NCCREATE: TRUE; WM_CLOSE: DestroyWindow; anything else: 0.
LRESULT DefWindowProcW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Sends WM_DESTROY and WM_NCDESTROY, then forgets the handle with its
// timers; messages other threads sent to it and that it has not run yet are
// answered with 0. FALSE for a handle that is not a window (or is already
// being destroyed).
BOOL DestroyWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);
// Windows have no frame here: the client area is the size given at creation
// (CW_USEDEFAULT and negative sizes count as 0) or to MoveWindow, and each
// window's framebuffer follows it (compat/src/RenderWindows.h). FALSE for a
// handle that is no window; no WM_SIZE is sent.
BOOL GetClientRect(HWND hwnd, RECT* rect);
BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint);

// Null hwnd: a thread message for the calling thread. FALSE when the window
// or thread has no queue, or on an injected "PostMessageW" fault.
BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
// WM_QUIT with the code, once the calling thread's posted messages are taken.
void PostQuitMessage(int exitCode);
// 0 for a window that is gone; a window of another thread that ends before
// running the message also gives 0.
LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Filters: hwnd null takes every message; min = max = 0 every number.
// GetMessageW blocks; it returns 0 for WM_QUIT and -1 for a null `msg`.
BOOL GetMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax);
BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags);
// Waits for input on the calling thread's queue: only `count` 0 (no
// objects) is supported. WAIT_OBJECT_0 (+ 0) as soon as a posted or sent
// message, a due timer or WM_QUIT is waiting, WAIT_TIMEOUT after `milliseconds` of the
// platform clock, WAIT_FAILED for a count above 0. Every kind of input wakes
// it (`wakeMask` is not looked at).
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                DWORD wakeMask);
// No keyboard messages here: FALSE.
BOOL TranslateMessage(const MSG* msg);
// Calls the window procedure of msg->hwnd (a WM_TIMER of one of the calling
// thread's timers with a procedure calls that procedure instead: lParam
// must be the procedure SetTimer was given); 0 for thread messages and
// windows that are gone.
LRESULT DispatchMessageW(const MSG* msg);

// Timers on the platform clock, kept in the queue of the thread that owns
// `hwnd` (the calling thread's for a null `hwnd`). Once due, a timer's
// WM_TIMER (wParam the id, lParam the procedure) stands in the queue as if
// posted at its due time: behind what was posted before then, ahead of what
// was posted at or after it. At most one WM_TIMER per timer waits at a time;
// periods missed meanwhile are skipped. Periods below USER_TIMER_MINIMUM are
// raised to it.
// SetTimer on a window replaces that window's timer of the same id and
// returns the id (1 for id 0); with a null `hwnd` it makes a thread timer
// and returns a new id, or replaces the thread's timer `id`. 0 for a handle
// that is no window, or on an injected "SetTimer" fault.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, TIMERPROC proc);
// Stops the timer and takes its waiting WM_TIMER out of the queue; FALSE
// when there is no such timer.
BOOL KillTimer(HWND hwnd, UINT_PTR id);

// Tokens: distinct non-null values per resource, never drawn.
HICON LoadIconW(HINSTANCE instance, LPCWSTR name);
HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name);
HGDIOBJ GetStockObject(int object);
