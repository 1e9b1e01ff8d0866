// What the wizard tells screen readers beyond what its controls say by themselves: the
// link's role, how urgently a control's changes are spoken, announcements and alerts.
#pragma once

#include <windows.h>

// UI Automation's live settings: how urgently a reader speaks a control's changes.
enum class LiveSetting : int { Off = 0, Polite = 1, Assertive = 2 };

// Through the system's annotation service (COM must be initialised on the thread). S_OK, or
// what the service answered: not every system has one that takes annotations.
// The control reads as a link, with "Jump" as its default action.
HRESULT AnnotateAsLink(HWND control);
HRESULT AnnotateLiveSetting(HWND control, LiveSetting setting);

// Asks readers to speak `control`'s name and value now, as its live setting says.
void AnnounceChange(HWND control);
// An alert: readers speak `control`'s name at once, whatever they were saying.
void RaiseAlert(HWND control);
