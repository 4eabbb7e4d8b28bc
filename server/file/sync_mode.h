// When the file store acknowledges a change: once its group is synced
// (always), or once it is written, with a sync at most a second later
// (second). See file_store.h.
#pragma once

enum class SyncMode { always, second };
