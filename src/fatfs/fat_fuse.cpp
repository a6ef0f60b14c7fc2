// The low-level FUSE operations over a FatVolume: node numbers are the volume's own (the root is
// FUSE's root, 1), every handler ends in exactly one reply, and the volume's Windows error codes
// become errno values here and nowhere else.
#define FUSE_USE_VERSION 312
#include "fatfs/fat_fuse.h"

#include <fuse_lowlevel.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <linux/msdos_fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <vector>

#include "fatfs/fat_names.h"
#include "platform/fuse_block_file.h"
#include "platform/mount_backends.h"

namespace kelvara::fatfs {

namespace {

constexpr double kCacheSeconds = 1.0;
constexpr unsigned kMaxRequestBytes = 1u << 20;

int ErrnoOf(WinError err) {
  switch (err) {
    case ERROR_SUCCESS: return 0;
    case ERROR_FILE_NOT_FOUND: return ENOENT;
    case ERROR_NOT_A_DIRECTORY: return ENOTDIR;
    case ERROR_ALREADY_EXISTS: case ERROR_FILE_EXISTS: return EEXIST;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_DISK_FULL: return ENOSPC;
    case ERROR_INVALID_NAME: case ERROR_INVALID_PARAMETER: return EINVAL;
    case ERROR_FILENAME_TOO_LONG: return ENAMETOOLONG;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_DIRECTORY: return EISDIR;
    case ERROR_FILE_TOO_LARGE: return EFBIG;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_NOT_SUPPORTED: return ENOTSUP;
    default: return EIO;
  }
}

FatVolume* Volume(fuse_req_t req) { return static_cast<FatVolume*>(fuse_req_userdata(req)); }

// The session whose loop runs on this thread (one loop thread per server), for the notices a
// handler sends the kernel.
thread_local struct fuse_session* t_session = nullptr;

// How far the kernel reads ahead of a sequential reader of a file. At its default of 128 KiB the
// requests are of 128 KiB and the volume serves one after the other; at 4 MiB they are of the
// largest size, and the volume reads the next one while the last goes out (see
// FatVolume::ReadAllocated).
constexpr unsigned kReadAheadKiB = 4096;
// The mount's read-ahead setting in sysfs, until it is set. The kernel lowers the setting to what
// it offered (its default) when the server answers INIT, so it is set at the first open after
// that: a file takes its read-ahead from the mount's when its open has been answered.
thread_local std::string t_readAheadSetting;

std::string ReadAheadSettingOf(const std::filesystem::path& mountPoint) {
  MountInfoEntry mount;
  if (!FindMount(mountPoint, &mount)) return {};
  char path[64];
  std::snprintf(path, sizeof path, "/sys/class/bdi/%u:%u/read_ahead_kb", mount.major, mount.minor);
  return path;
}

// Only root may change it: a server run by a user keeps the default, which reads as before, slower.
void SetReadAheadOnce() {
  if (t_readAheadSetting.empty()) return;
  std::ofstream(t_readAheadSetting) << kReadAheadKiB;
  t_readAheadSetting.clear();
}

void FillStat(const FatVolume* v, const NodeInfo& info, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_ino = info.node;
  bool readOnly = (info.attributes & kAttrReadOnly) || v->ReadOnly();
  if (info.isDirectory) {
    st->st_mode = S_IFDIR | (readOnly ? 0555 : 0755);
    st->st_nlink = 1;  // unknown number of subfolders: tools must not take it as a leaf
  } else {
    st->st_mode = S_IFREG | (readOnly ? 0444 : 0644);
    st->st_nlink = 1;
  }
  st->st_uid = getuid();
  st->st_gid = getgid();
  st->st_size = static_cast<off_t>(info.size);
  uint32_t cluster = v->Stats().clusterBytes;
  st->st_blksize = static_cast<blksize_t>(cluster);
  st->st_blocks = static_cast<blkcnt_t>((info.size + cluster - 1) / cluster * cluster / 512);
  st->st_mtim = info.writeTime;
  st->st_atim = info.accessTime;
  st->st_ctim = info.writeTime;
}

void ReplyEntry(fuse_req_t req, const NodeInfo& info) {
  struct fuse_entry_param e {};
  e.ino = info.node;
  e.attr_timeout = kCacheSeconds;
  e.entry_timeout = kCacheSeconds;
  FillStat(Volume(req), info, &e.attr);
  fuse_reply_entry(req, &e);
}

// Every handler ends in one reply; the reply's own failure (the request was interrupted) needs
// nothing more from us.
void Fail(fuse_req_t req, int error) { fuse_reply_err(req, error); }
void ReplyResult(fuse_req_t req, WinError err) { Fail(req, ErrnoOf(err)); }

void OpInit(void*, struct fuse_conn_info* conn) {
  conn->max_write = kMaxRequestBytes;
  conn->max_readahead = kMaxRequestBytes;
  if (conn->capable & FUSE_CAP_ASYNC_READ) conn->want |= FUSE_CAP_ASYNC_READ;
}

void OpLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  NodeInfo info;
  if (WinError err = Volume(req)->Lookup(parent, name, &info)) return ReplyResult(req, err);
  ReplyEntry(req, info);
}

void OpForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  Volume(req)->Forget(ino, nlookup);
  fuse_reply_none(req);
}

void OpForgetMulti(fuse_req_t req, size_t count, struct fuse_forget_data* forgets) {
  for (size_t i = 0; i < count; ++i) Volume(req)->Forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void OpGetattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info*) {
  NodeInfo info;
  if (WinError err = Volume(req)->GetInfo(ino, &info)) return ReplyResult(req, err);
  struct stat st;
  FillStat(Volume(req), info, &st);
  fuse_reply_attr(req, &st, kCacheSeconds);
}

void OpSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, struct fuse_file_info*) {
  FatVolume* v = Volume(req);
  NodeInfo info;
  if (WinError err = v->GetInfo(ino, &info)) return ReplyResult(req, err);
  if (to_set & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
    // FAT keeps no owner: only the owner every file has already is accepted.
    bool sameUid = !(to_set & FUSE_SET_ATTR_UID) || attr->st_uid == getuid();
    bool sameGid = !(to_set & FUSE_SET_ATTR_GID) || attr->st_gid == getgid();
    if (!sameUid || !sameGid) return Fail(req, EPERM);
  }
  if (to_set & FUSE_SET_ATTR_SIZE)
    if (WinError err = v->Truncate(ino, static_cast<uint64_t>(attr->st_size))) return ReplyResult(req, err);
  if (to_set & FUSE_SET_ATTR_MODE)
    if (WinError err = v->SetReadOnly(ino, (attr->st_mode & 0222) == 0)) return ReplyResult(req, err);
  if (to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW)) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    struct timespec access = (to_set & FUSE_SET_ATTR_ATIME_NOW) ? now : attr->st_atim;
    struct timespec write = (to_set & FUSE_SET_ATTR_MTIME_NOW) ? now : attr->st_mtim;
    bool setAccess = to_set & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW);
    bool setWrite = to_set & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW);
    if (WinError err = v->SetTimes(ino, setAccess ? &access : nullptr, setWrite ? &write : nullptr))
      return ReplyResult(req, err);
  }
  if (WinError err = v->GetInfo(ino, &info)) return ReplyResult(req, err);
  struct stat st;
  FillStat(v, info, &st);
  fuse_reply_attr(req, &st, kCacheSeconds);
}

void OpMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
  NodeInfo info;
  if (WinError err = Volume(req)->MakeDirectory(parent, name, &info)) return ReplyResult(req, err);
  ReplyEntry(req, info);
}

void OpMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
  if (!S_ISREG(mode)) return Fail(req, EPERM);  // FAT holds files and folders only
  NodeInfo info;
  if (WinError err = Volume(req)->Create(parent, name, &info)) return ReplyResult(req, err);
  ReplyEntry(req, info);
}

void OpUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  ReplyResult(req, Volume(req)->Unlink(parent, name));
}

void OpRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  ReplyResult(req, Volume(req)->RemoveDirectory(parent, name));
}

void OpRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
              unsigned int flags) {
  if (flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) return Fail(req, EINVAL);
  ReplyResult(req, Volume(req)->Rename(parent, name, newparent, newname, (flags & RENAME_NOREPLACE) != 0));
}

void OpLink(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }
void OpSymlink(fuse_req_t req, const char*, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }

void OpOpen(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  FatVolume* v = Volume(req);
  if ((fi->flags & O_ACCMODE) != O_RDONLY && v->ReadOnly()) return Fail(req, EROFS);
  if (WinError err = v->OpenFile(ino)) return ReplyResult(req, err);
  SetReadAheadOnce();
  // Only this server changes the volume: pages the kernel holds stay good across opens.
  fi->keep_cache = 1;
  fuse_reply_open(req, fi);
}

void OpCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, struct fuse_file_info* fi) {
  FatVolume* v = Volume(req);
  NodeInfo info;
  if (WinError err = v->Create(parent, name, &info)) return ReplyResult(req, err);
  if ((mode & 0222) == 0) v->SetReadOnly(info.node, true);
  if (WinError err = v->OpenFile(info.node)) return ReplyResult(req, err);
  SetReadAheadOnce();
  v->GetInfo(info.node, &info);
  struct fuse_entry_param e {};
  e.ino = info.node;
  e.attr_timeout = kCacheSeconds;
  e.entry_timeout = kCacheSeconds;
  FillStat(v, info, &e.attr);
  fi->keep_cache = 1;
  fuse_reply_create(req, &e, fi);
}

void OpRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info*) {
  if (off < 0) return Fail(req, EINVAL);
  size = std::min<size_t>(size, kMaxRequestBytes * 4);
  uint8_t* data = nullptr;
  size_t done = 0;
  if (WinError err = Volume(req)->ReadAllocated(ino, static_cast<uint64_t>(off), size, &data, &done))
    return ReplyResult(req, err);
  fuse_reply_buf(req, reinterpret_cast<const char*>(data), done);
  std::free(data);
}

void OpWrite(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, struct fuse_file_info*) {
  if (off < 0) return Fail(req, EINVAL);
  size_t done = 0;
  if (WinError err = Volume(req)->Write(ino, static_cast<uint64_t>(off), buf, size, &done))
    return ReplyResult(req, err);
  fuse_reply_write(req, done);
}

void OpFlush(fuse_req_t req, fuse_ino_t, struct fuse_file_info*) { ReplyResult(req, Volume(req)->Sync(false)); }

void OpRelease(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info*) {
  ReplyResult(req, Volume(req)->Release(ino));
}

void OpFsync(fuse_req_t req, fuse_ino_t, int, struct fuse_file_info*) { ReplyResult(req, Volume(req)->Sync(true)); }

void OpOpendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  NodeInfo info;
  if (WinError err = Volume(req)->GetInfo(ino, &info)) return ReplyResult(req, err);
  if (!info.isDirectory) return Fail(req, ENOTDIR);
  fuse_reply_open(req, fi);
}

void OpReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info*) {
  FatVolume* v = Volume(req);
  std::vector<char> buffer(std::min<size_t>(size, 1u << 20));
  size_t used = 0;
  WinError err = v->ReadDirectory(ino, static_cast<uint64_t>(off < 0 ? 0 : off),
                                  [&](const std::string& name, const NodeInfo& info, uint64_t next) {
                                    struct stat st;
                                    FillStat(v, info, &st);
                                    size_t need = fuse_add_direntry(req, buffer.data() + used, buffer.size() - used,
                                                                    name.c_str(), &st, static_cast<off_t>(next));
                                    if (need > buffer.size() - used) return false;
                                    used += need;
                                    return true;
                                  });
  if (err) return ReplyResult(req, err);
  fuse_reply_buf(req, buffer.data(), used);
}

void OpReleasedir(fuse_req_t req, fuse_ino_t, struct fuse_file_info*) { fuse_reply_err(req, 0); }

void OpFsyncdir(fuse_req_t req, fuse_ino_t, int, struct fuse_file_info*) { ReplyResult(req, Volume(req)->Sync(true)); }

// The attribute calls of the kernel's own FAT (linux/msdos_fs.h), which fatattr and other tools
// use: hidden, system and archive have no POSIX mode, so this is how a Linux user sees and sets
// them, the same on our FAT as on the kernel's. As there, only the owner (or root) sets them, and
// the folder and volume bits cannot be changed.
void OpIoctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void*, struct fuse_file_info*, unsigned flags,
             const void* in, size_t inSize, size_t outSize) {
  FatVolume* v = Volume(req);
  if (flags & FUSE_IOCTL_UNRESTRICTED) return Fail(req, ENOTTY);
  NodeInfo info;
  if (WinError err = v->GetInfo(ino, &info)) return ReplyResult(req, err);
  switch (cmd) {
    case FAT_IOCTL_GET_ATTRIBUTES: {
      if (outSize < sizeof(uint32_t)) return Fail(req, EINVAL);
      uint32_t attrs = ino == kRootNode ? kAttrDirectory : info.attributes;
      if (v->ReadOnly() && !info.isDirectory) attrs |= kAttrReadOnly;
      fuse_reply_ioctl(req, 0, &attrs, sizeof attrs);
      return;
    }
    case FAT_IOCTL_SET_ATTRIBUTES: {
      if (inSize < sizeof(uint32_t)) return Fail(req, EINVAL);
      uint32_t wanted;
      std::memcpy(&wanted, in, sizeof wanted);
      const struct fuse_ctx* caller = fuse_req_ctx(req);
      if (caller->uid != 0 && caller->uid != getuid()) return Fail(req, EPERM);
      if (WinError err = v->SetAttributes(ino, static_cast<uint8_t>(wanted & 0xFF))) return ReplyResult(req, err);
      // The read-only bit is the mode's write bits: the kernel's cached attributes are stale now.
      if (((wanted ^ info.attributes) & kAttrReadOnly) && t_session)
        fuse_lowlevel_notify_inval_inode(t_session, ino, -1, 0);
      fuse_reply_ioctl(req, 0, nullptr, 0);
      return;
    }
    case FAT_IOCTL_GET_VOLUME_ID: {
      if (outSize < sizeof(uint32_t)) return Fail(req, EINVAL);
      uint32_t serial = v->Serial();
      fuse_reply_ioctl(req, 0, &serial, sizeof serial);
      return;
    }
    default:
      return Fail(req, ENOTTY);
  }
}

void OpStatfs(fuse_req_t req, fuse_ino_t) {
  VolumeStats s = Volume(req)->Stats();
  struct statvfs st {};
  st.f_bsize = s.clusterBytes;
  st.f_frsize = s.clusterBytes;
  st.f_blocks = s.totalClusters;
  st.f_bfree = s.freeClusters;
  st.f_bavail = s.freeClusters;
  st.f_namemax = kMaxLongNameUnits;
  fuse_reply_statfs(req, &st);
}

const struct fuse_lowlevel_ops* Operations() {
  static const struct fuse_lowlevel_ops ops = [] {
    struct fuse_lowlevel_ops o {};
    o.init = OpInit;
    o.lookup = OpLookup;
    o.forget = OpForget;
    o.forget_multi = OpForgetMulti;
    o.getattr = OpGetattr;
    o.setattr = OpSetattr;
    o.mknod = OpMknod;
    o.mkdir = OpMkdir;
    o.unlink = OpUnlink;
    o.rmdir = OpRmdir;
    o.rename = OpRename;
    o.link = OpLink;
    o.symlink = OpSymlink;
    o.open = OpOpen;
    o.create = OpCreate;
    o.read = OpRead;
    o.write = OpWrite;
    o.flush = OpFlush;
    o.release = OpRelease;
    o.fsync = OpFsync;
    o.opendir = OpOpendir;
    o.readdir = OpReaddir;
    o.releasedir = OpReleasedir;
    o.fsyncdir = OpFsyncdir;
    o.statfs = OpStatfs;
    o.ioctl = OpIoctl;
    return o;
  }();
  return &ops;
}

}  // namespace

WinError FatFuseServer::Mount(const std::filesystem::path& mountPoint, SectorBackend* backend, bool readOnly,
                              const std::filesystem::path& servingLock, std::unique_ptr<FatFuseServer>* out,
                              std::string* why) {
  std::unique_ptr<FatFuseServer> server(new FatFuseServer);
  server->mountPoint_ = mountPoint;
  if (!servingLock.empty())
    if (WinError err = server->lock_.Acquire(servingLock)) return err;
  if (WinError err = FatVolume::Open(backend, readOnly, &server->volume_, why)) return err;
  std::string options = "fsname=kelvara-fat,subtype=fat,default_permissions";
  if (server->volume_->ReadOnly()) options += ",ro";
  const char* argv[] = {"kelvara-fat", "-o", options.c_str()};
  struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  server->session_ = fuse_session_new(&args, Operations(), sizeof(struct fuse_lowlevel_ops), server->volume_.get());
  fuse_opt_free_args(&args);
  if (!server->session_) return ERROR_GEN_FAILURE;
  if (fuse_session_mount(server->session_, mountPoint.c_str()) != 0) {
    fuse_session_destroy(server->session_);
    server->session_ = nullptr;
    return ERROR_ACCESS_DENIED;
  }
  *out = std::move(server);
  return ERROR_SUCCESS;
}

void FatFuseServer::Loop() {
  t_session = session_;
  t_readAheadSetting = ReadAheadSettingOf(mountPoint_);
  fuse_session_loop(session_);
  Finish();
}

WinError FatFuseServer::Serve() {
  if (!session_) return ERROR_INVALID_HANDLE;
  Loop();
  return closeResult_;
}

void FatFuseServer::StopOnTerminationSignals() {
  if (session_ && !signalHandlers_) signalHandlers_ = fuse_set_signal_handlers(session_) == 0;
}

void FatFuseServer::ServeInBackground() {
  if (!session_ || thread_.joinable()) return;
  // The loop also ends when someone else unmounts the folder: the volume is then closed here.
  thread_ = std::thread([this] { Loop(); });
}

// The loop has ended: the mount goes (when a signal ended the loop it is still there), then the
// volume is closed and the lock let go, so a waiting unmounter sees a complete volume.
void FatFuseServer::Finish() {
  if (finished_) return;
  finished_ = true;
  if (session_) {
    fuse_session_unmount(session_);
    if (signalHandlers_) fuse_remove_signal_handlers(session_);
    signalHandlers_ = false;
    fuse_session_destroy(session_);
    session_ = nullptr;
  }
  if (volume_) {
    closeResult_ = volume_->Close();
    volume_.reset();
  }
  lock_.Release();
}

WinError FatFuseServer::Unmount() {
  if (!finished_) {
    WinError err = UnmountFolder(mountPoint_, false);
    if (err && err != ERROR_NOT_READY) return err;
  }
  if (thread_.joinable()) thread_.join();
  Finish();
  return closeResult_;
}

FatFuseServer::~FatFuseServer() {
  if (Unmount() == ERROR_BUSY) {
    // Going away while in use: detach, so that no dead mount is left behind.
    UnmountFolder(mountPoint_, true);
    if (thread_.joinable()) thread_.join();
    Finish();
  }
}

}  // namespace kelvara::fatfs
