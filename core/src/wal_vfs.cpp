/*
 * Registers a SQLite VFS that wraps the default one and buffers writes to WAL files only.
 * Contiguous WAL writes collect in WalFile::pending and reach the real file as one run when a
 * commit frame's page arrives, when about 1 MiB has gathered, or before any read, truncate, sync,
 * size query, file control or close. Other files and every VFS-level call pass straight to the
 * default VFS. Each WAL also gets its own read-only descriptor in a WalHandle, found through
 * wal_handle, for fdatasync and for checking that the name still refers to the same file.
 * coalescing_vfs_name must run before any connection opens with that VFS name.
 */
#include "wal_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "file_identity.h"

namespace velmoran::core {

namespace {

// Name under which the shim is registered; a connection uses the shim only when it names this VFS.
constexpr const char* kVfsName = "velmoran-coalescing";
// SQLite's own frame header; a non-zero "database size" field marks the commit frame.
constexpr int kFrameHeaderSize = 24;
// Size of the WAL file header; frame headers only start past it.
constexpr int kWalHeaderSize = 32;
// Large transactions are written out in pieces of about this size before their commit.
constexpr std::size_t kMaxPending = 1 << 20;
// The default VFS writes at most 128 KiB - 1 bytes per call (it masks the length) and reports a
// longer write as a full disk.
constexpr std::size_t kMaxWrite = 0x1ffff;

// The default VFS captured by coalescing_vfs_name; every shim call forwards to it.
sqlite3_vfs* g_real = nullptr;

// Built in the sqlite3_file space SQLite allocates, with the default VFS's file object placed
// kWalFileSize bytes after its start.
struct WalFile {
  sqlite3_file base;  // must stay first: SQLite sees this
  // The default VFS's file object inside the same allocation, not separately owned.
  sqlite3_file* real = nullptr;
  std::string pending;  // written at pending_at..; not yet handed to the real file
  // File offset of pending's first byte.
  sqlite3_int64 pending_at = 0;
  // Set when the last write was a commit frame header, so the next write, that frame's page,
  // triggers a flush.
  bool commit_page_next = false;
  // Stays null when the extra read-only open in shim_open failed.
  std::shared_ptr<const WalHandle> handle;
};

// Rounded up to a multiple of 16 so the real file object after it stays aligned; e.g. a 100-byte
// WalFile takes 112.
constexpr std::size_t kWalFileSize = (sizeof(WalFile) + 15) & ~std::size_t{15};

WalFile* wal(sqlite3_file* f) {
  return reinterpret_cast<WalFile*>(f);
}

// Writes in kMaxWrite pieces at consecutive offsets, stopping at the first error; exactly 1 MiB
// goes out as eight writes of 131071 bytes and one of 8.
int write_pending(WalFile* w) {
  int rc = SQLITE_OK;
  for (std::size_t done = 0; done < w->pending.size() && rc == SQLITE_OK;) {
    const std::size_t n = std::min(kMaxWrite, w->pending.size() - done);
    rc = w->real->pMethods->xWrite(w->real, w->pending.data() + done, static_cast<int>(n),
                                   w->pending_at + static_cast<sqlite3_int64>(done));
    done += n;
  }
  // On failure the frames are abandoned with their transaction; SQLite rewrites them later.
  w->pending.clear();
  return rc;
}

// Flushes before closing, and the flush error wins over the close result; the destructor is called
// by hand because shim_open built the object with placement new.
int wal_close(sqlite3_file* f) {
  WalFile* w = wal(f);
  int rc = write_pending(w);
  int closed = w->real->pMethods->xClose(w->real);
  w->~WalFile();
  return rc != SQLITE_OK ? rc : closed;
}

int wal_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
  WalFile* w = wal(f);
  // Flushes first so a read also sees bytes still held in pending.
  if (int rc = write_pending(w); rc != SQLITE_OK) return rc;
  return w->real->pMethods->xRead(w->real, out, amount, offset);
}

bool is_commit_frame_header(const void* data, int amount, sqlite3_int64 offset) {
  if (amount != kFrameHeaderSize || offset < kWalHeaderSize) return false;
  const auto* b = static_cast<const unsigned char*>(data);
  return (b[4] | b[5] | b[6] | b[7]) != 0;
}

int wal_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  WalFile* w = wal(f);
  // A write that does not continue the buffered run flushes it first, so pending always covers one
  // contiguous range.
  if (!w->pending.empty() &&
      offset != w->pending_at + static_cast<sqlite3_int64>(w->pending.size())) {
    if (int rc = write_pending(w); rc != SQLITE_OK) return rc;
  }
  if (w->pending.empty()) w->pending_at = offset;
  w->pending.append(static_cast<const char*>(data), static_cast<std::size_t>(amount));
  // The page after a commit frame's header ends the commit: out before SQLite tells readers.
  const bool ends_commit = w->commit_page_next;
  w->commit_page_next = is_commit_frame_header(data, amount, offset);
  // A commit frame header sets the flag, its page arrives in the next call and is flushed at once
  // together with everything before it.
  if (ends_commit || w->pending.size() >= kMaxPending) return write_pending(w);
  return SQLITE_OK;
}

int wal_truncate(sqlite3_file* f, sqlite3_int64 size) {
  WalFile* w = wal(f);
  // Flushes first so the truncation also applies to buffered frames rather than having them
  // written after it.
  if (int rc = write_pending(w); rc != SQLITE_OK) return rc;
  return w->real->pMethods->xTruncate(w->real, size);
}

int wal_sync(sqlite3_file* f, int flags) {
  WalFile* w = wal(f);
  if (int rc = write_pending(w); rc != SQLITE_OK) return rc;
  return w->real->pMethods->xSync(w->real, flags);
}

int wal_file_size(sqlite3_file* f, sqlite3_int64* size) {
  WalFile* w = wal(f);
  // Flushes first so the reported size includes buffered frames.
  if (int rc = write_pending(w); rc != SQLITE_OK) return rc;
  return w->real->pMethods->xFileSize(w->real, size);
}

// Locking, sector size and device traits pass through without a flush; buffered frames stay
// pending across them.
int wal_lock(sqlite3_file* f, int level) {
  return wal(f)->real->pMethods->xLock(wal(f)->real, level);
}
int wal_unlock(sqlite3_file* f, int level) {
  return wal(f)->real->pMethods->xUnlock(wal(f)->real, level);
}
int wal_check_reserved(sqlite3_file* f, int* out) {
  return wal(f)->real->pMethods->xCheckReservedLock(wal(f)->real, out);
}
int wal_file_control(sqlite3_file* f, int op, void* arg) {
  WalFile* w = wal(f);
  if (int rc = write_pending(w); rc != SQLITE_OK) return rc;
  return w->real->pMethods->xFileControl(w->real, op, arg);
}
int wal_sector_size(sqlite3_file* f) {
  return wal(f)->real->pMethods->xSectorSize(wal(f)->real);
}
int wal_device_characteristics(sqlite3_file* f) {
  return wal(f)->real->pMethods->xDeviceCharacteristics(wal(f)->real);
}

// Version 1: the WAL is neither shared memory nor memory-mapped.
const sqlite3_io_methods kWalMethods = {
    1,
    wal_close,
    wal_read,
    wal_write,
    wal_truncate,
    wal_sync,
    wal_file_size,
    wal_lock,
    wal_unlock,
    wal_check_reserved,
    wal_file_control,
    wal_sector_size,
    wal_device_characteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

int shim_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  // Only named WAL opens are wrapped; the main database and every other file get the default VFS's
  // object in the same slot.
  if ((flags & SQLITE_OPEN_WAL) == 0 || name == nullptr) {
    return g_real->xOpen(g_real, name, file, flags, out_flags);
  }
  auto* w = new (file) WalFile();
  w->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kWalFileSize);
  int rc = g_real->xOpen(g_real, name, w->real, flags, out_flags);
  // pMethods is cleared so SQLite does not call xClose on a file that never opened.
  if (rc != SQLITE_OK) {
    w->~WalFile();
    file->pMethods = nullptr;
    return rc;
  }
  // A second descriptor for WalHandle; if it fails to open, the WAL still works but wal_handle
  // returns null for it.
  int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) w->handle = std::make_shared<const WalHandle>(fd, name);
  // Set last, so the failure path above leaves no methods installed.
  w->base.pMethods = &kWalMethods;
  return SQLITE_OK;
}

int shim_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  return g_real->xDelete(g_real, name, sync_dir);
}
int shim_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_real->xAccess(g_real, name, flags, out);
}
int shim_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
void* shim_dl_open(sqlite3_vfs*, const char* name) {
  return g_real->xDlOpen(g_real, name);
}
void shim_dl_error(sqlite3_vfs*, int n, char* out) {
  g_real->xDlError(g_real, n, out);
}
void (*shim_dl_sym(sqlite3_vfs*, void* lib, const char* sym))(void) {
  return g_real->xDlSym(g_real, lib, sym);
}
void shim_dl_close(sqlite3_vfs*, void* lib) {
  g_real->xDlClose(g_real, lib);
}
int shim_randomness(sqlite3_vfs*, int n, char* out) {
  return g_real->xRandomness(g_real, n, out);
}
int shim_sleep(sqlite3_vfs*, int micros) {
  return g_real->xSleep(g_real, micros);
}
int shim_current_time(sqlite3_vfs*, double* out) {
  return g_real->xCurrentTime(g_real, out);
}
int shim_last_error(sqlite3_vfs*, int n, char* out) {
  return g_real->xGetLastError(g_real, n, out);
}
int shim_current_time64(sqlite3_vfs*, sqlite3_int64* out) {
  return g_real->xCurrentTimeInt64(g_real, out);
}

}  // namespace

// Registers the shim once and not as the default VFS; szOsFile reserves room for WalFile plus the
// default file object, and version 2 fields are the newest filled in.
const char* coalescing_vfs_name() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_real = sqlite3_vfs_find(nullptr);
    static sqlite3_vfs shim{};
    shim.iVersion = 2;
    shim.szOsFile = static_cast<int>(kWalFileSize) + g_real->szOsFile;
    shim.mxPathname = g_real->mxPathname;
    shim.zName = kVfsName;
    shim.xOpen = shim_open;
    shim.xDelete = shim_delete;
    shim.xAccess = shim_access;
    shim.xFullPathname = shim_full_pathname;
    shim.xDlOpen = shim_dl_open;
    shim.xDlError = shim_dl_error;
    shim.xDlSym = shim_dl_sym;
    shim.xDlClose = shim_dl_close;
    shim.xRandomness = shim_randomness;
    shim.xSleep = shim_sleep;
    shim.xCurrentTime = shim_current_time;
    shim.xGetLastError = shim_last_error;
    shim.xCurrentTimeInt64 = shim_current_time64;
    sqlite3_vfs_register(&shim, 0);
  });
  return kVfsName;
}

// Closes the read-only descriptor opened in shim_open, once the last shared owner releases it.
WalHandle::~WalHandle() {
  ::close(fd_);
}

common::Status WalHandle::sync() const {
  // Works on the extra descriptor, which refers to the same file as SQLite's own.
  if (::fdatasync(fd_) != 0) {
    return common::Error{std::string("fdatasync of the WAL failed: ") + std::strerror(errno)};
  }
  return {};
}

// held_ records the identity of the open descriptor itself through AT_EMPTY_PATH.
WalHandle::WalHandle(int fd, std::string name)
    : fd_(fd), name_(std::move(name)), held_(file_identity(fd_, "", AT_EMPTY_PATH)) {}

// False when no identity was recorded at open or when the name now resolves to a different file or
// to none.
bool WalHandle::still_named() const {
  return held_ && held_ == file_identity(AT_FDCWD, name_.c_str());
}

// Returns null for a connection whose journal was not opened through this VFS, recognized by its
// method table.
std::shared_ptr<const WalHandle> wal_handle(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods != &kWalMethods) {
    return nullptr;
  }
  return wal(file)->handle;
}

}  // namespace velmoran::core
