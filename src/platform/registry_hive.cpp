/*
 * Maps registry calls onto two SQLite tables, one for keys linked to their parents by id and one
 * for values that belong to a key id. The public methods take mutex_, walk the subkey from its
 * root row down to an id with FindKey or CreateKeyLocked, and then run one or more statements on
 * that id. CreateKey, DeleteKey and SetValue do this inside a WriteTransaction, so that lookup and
 * change are one step for other processes too. OpenMachine shares one hive per path within the
 * process, while SQLite's file locks order the work between processes. SQLite result codes become
 * WinError values in SqliteError.
 */
#include "platform/registry_hive.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "platform/machine_root.h"

namespace kelvara {

namespace {

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 can be where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Empty parts are dropped, so leading, doubled and trailing backslashes do not matter: "A\\B\"
// gives "A" and "B". An empty subkey gives no parts, which the callers take as the root itself.
std::vector<std::string> SplitKey(std::string_view subkey) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= subkey.size()) {
    size_t next = subkey.find('\\', pos);
    if (next == std::string_view::npos) next = subkey.size();
    if (next > pos) parts.emplace_back(subkey.substr(pos, next - pos));
    pos = next + 1;
  }
  return parts;
}

// Root keys are the rows with ids 1 and 2 (parent 0), created with the schema.
int64_t RootId(RegRoot root) { return root == RegRoot::LocalMachine ? 1 : 2; }

// Owns one prepared statement for its scope. Bind counts parameters from 1, while the column
// readers count from 0. If preparing failed, stmt_ stays null, and SQLite then answers Step with
// SQLITE_MISUSE, so a caller that does not ask ok() still gets an error there.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  bool ok() const { return rc_ == SQLITE_OK; }
  Statement& Bind(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); return *this; }
  Statement& Bind(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the text. Callers pass temporaries such as Lower(part),
    // which are gone before Step runs.
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& BindBlob(int i, const void* data, size_t size) {
    // A null pointer would bind SQL NULL, which the NOT NULL data column refuses. The "" with size
    // 0 stores an empty blob instead.
    sqlite3_bind_blob(stmt_, i, size ? data : "", static_cast<int>(size), SQLITE_TRANSIENT);
    return *this;
  }
  int Step() { return sqlite3_step(stmt_); }
  int64_t Int(int col) { return sqlite3_column_int64(stmt_, col); }
  std::string Text(int col) {
    auto p = sqlite3_column_text(stmt_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt_, col)) : std::string();
  }
  std::vector<uint8_t> Blob(int col) {
    auto p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    // SQLite returns a null pointer for an empty blob, so empty data comes back as an empty
    // vector.
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

// The low byte of an extended result code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and
// 517 & 0xff is 5, SQLITE_BUSY. Codes not listed, constraint failures and misuse among them,
// become ERROR_CANTWRITE, even after a read.
WinError SqliteError(int rc) {
  switch (rc & 0xff) {
    case SQLITE_OK: case SQLITE_DONE: case SQLITE_ROW: return ERROR_SUCCESS;
    case SQLITE_BUSY: case SQLITE_LOCKED: return ERROR_LOCK_VIOLATION;
    case SQLITE_NOTADB: case SQLITE_CORRUPT: return ERROR_REGISTRY_CORRUPT;
    case SQLITE_READONLY: case SQLITE_PERM: case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
    case SQLITE_FULL: return ERROR_DISK_FULL;
    case SQLITE_CANTOPEN: return ERROR_CANTOPEN;
    case SQLITE_NOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_CANTWRITE;
  }
}

// BEGIN IMMEDIATE … COMMIT around a write, rolled back unless committed.
class WriteTransaction {
 public:
  explicit WriteTransaction(sqlite3* db) : db_(db) {
    // IMMEDIATE takes the write lock at once, so what a method looks up cannot be changed by
    // another process before it writes. A plain BEGIN would take the lock only at the first write,
    // which can then fail.
    rc_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  }
  ~WriteTransaction() {
    // Covers the early returns of the methods. Their Statements are declared after the
    // transaction, so they are finalized before this runs.
    if (rc_ == SQLITE_OK && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  WinError Begun() const { return SqliteError(rc_); }
  WinError Commit() {
    done_ = true;
    return SqliteError(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr));
  }

 private:
  sqlite3* db_;
  int rc_;
  bool done_ = false;
};

// Run at each open, so each statement must do no harm on an existing hive. UNIQUE(parent, lname)
// and the primary key on (key, lname) make names case-insensitive, while name keeps the spelling
// to show. The ids 1 and 2 must agree with RootId.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS reg_keys(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL,"
    " name TEXT NOT NULL, lname TEXT NOT NULL, UNIQUE(parent, lname));"
    "CREATE TABLE IF NOT EXISTS reg_values(key INTEGER NOT NULL, name TEXT NOT NULL,"
    " lname TEXT NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, lname));"
    "INSERT OR IGNORE INTO reg_keys(id, parent, name, lname) VALUES"
    " (1, 0, 'HKEY_LOCAL_MACHINE', 'hkey_local_machine'), (2, 0, 'HKEY_CURRENT_USER', 'hkey_current_user');";

}  // namespace

const char* RegRootName(RegRoot root) {
  return root == RegRoot::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

// "HKLM\Software\" gives LocalMachine and "Software"; "hkcu" alone gives CurrentUser and an empty
// subkey. For an unknown root neither output is touched.
bool ParseRegPath(std::string_view path, RegRoot* root, std::string* subkey) {
  size_t slash = path.find('\\');
  std::string head = Lower(path.substr(0, slash));
  if (head == "hklm" || head == "hkey_local_machine") *root = RegRoot::LocalMachine;
  else if (head == "hkcu" || head == "hkey_current_user") *root = RegRoot::CurrentUser;
  else return false;
  *subkey = slash == std::string_view::npos ? std::string() : std::string(path.substr(slash + 1));
  while (!subkey->empty() && subkey->back() == '\\') subkey->pop_back();
  return true;
}

WinError RegistryHive::Open(const std::filesystem::path& path, std::unique_ptr<RegistryHive>* out) {
  // A hive in a machine root that others may write is not trusted: they could swap it.
  if (WinError err = MachineRoot(path.parent_path()).CheckPrivate()) return err;
  // The result is not looked at here: if the folder is still missing, sqlite3_open_v2 fails below.
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // The hive is the machine's own: 0600, and SQLite gives its journal files the same mode.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    struct stat st {};
    // Tightens an existing file that has any group or other permission bits, as the mode given to
    // open counts only for a new file.
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077)) ::fchmod(fd, 0600);
    ::close(fd);
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it must be closed as well.
    sqlite3_close(db);
    return rc == SQLITE_CANTOPEN ? ERROR_CANTOPEN : SqliteError(rc);
  }
  // Lets a statement wait up to 15 seconds for a lock held by another connection before it reports
  // SQLITE_BUSY.
  sqlite3_busy_timeout(db, 15000);
  // WAL lets the driver, the libraries and the program read while one of them writes. Two
  // processes creating a new hive at once can see SQLITE_BUSY here without the busy handler
  // being asked (switching the journal mode needs the file to itself), so retry for a while.
  for (int attempt = 0; attempt < 1500; ++attempt) {
    rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
    // sqlite3_open_v2 does not read the file's content, so a file that is no database is noticed
    // only in this loop and ends up as ERROR_REGISTRY_CORRUPT.
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
    if ((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED) break;
    // 1500 attempts with 10 ms between them make about 15 seconds, besides any time spent in the
    // busy handler.
    sqlite3_sleep(10);
  }
  if (rc != SQLITE_OK) {
    sqlite3_close(db);
    return SqliteError(rc);
  }
  // From here on the hive owns db and closes it in its destructor.
  out->reset(new RegistryHive(db));
  return ERROR_SUCCESS;
}

// The map holds weak pointers, so a hive closes when its last user lets go and is opened anew on
// the next call. Keying by path gives a changed machine root a hive of its own. The lock is held
// during Open, so two threads cannot both open the same path.
WinError RegistryHive::OpenMachine(std::shared_ptr<RegistryHive>* out) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::weak_ptr<RegistryHive>> open;
  auto path = MachineRoot::Current().RegistryFile();
  std::lock_guard lock(mutex);
  if (auto existing = open[path].lock()) {
    *out = existing;
    return ERROR_SUCCESS;
  }
  std::unique_ptr<RegistryHive> hive;
  WinError err = Open(path, &hive);
  if (err != ERROR_SUCCESS) return err;
  std::shared_ptr<RegistryHive> shared(std::move(hive));
  open[path] = shared;
  *out = shared;
  return ERROR_SUCCESS;
}

RegistryHive::~RegistryHive() { sqlite3_close(db_); }

// The caller must hold mutex_. Each part is looked up under the id found for the part before:
// "A\B" in LocalMachine first asks for parent 1 and "a", then for that row's id and "b". An empty
// subkey gives the root id without a query. *id is set only on success.
WinError RegistryHive::FindKey(RegRoot root, std::string_view subkey, int64_t* id) {
  int64_t current = RootId(root);
  for (const auto& part : SplitKey(subkey)) {
    Statement st(db_, "SELECT id FROM reg_keys WHERE parent=? AND lname=?");
    if (!st.ok()) return ERROR_REGISTRY_CORRUPT;
    st.Bind(1, current).Bind(2, Lower(part));
    int rc = st.Step();
    if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
    if (rc != SQLITE_ROW) return SqliteError(rc);
    current = st.Int(0);
  }
  *id = current;
  return ERROR_SUCCESS;
}

// Any error, not just a missing key, counts as false.
bool RegistryHive::KeyExists(RegRoot root, std::string_view subkey) {
  std::lock_guard lock(mutex_);
  int64_t id;
  return FindKey(root, subkey, &id) == ERROR_SUCCESS;
}

// The caller must hold mutex_ and have a WriteTransaction open: when a later part fails, the
// rollback also removes the parents inserted before it.
WinError RegistryHive::CreateKeyLocked(RegRoot root, std::string_view subkey, int64_t* id) {
  int64_t current = RootId(root);
  for (const auto& part : SplitKey(subkey)) {
    // The limit is in bytes and for one part, not for the whole path.
    if (part.size() > 255) return ERROR_INVALID_PARAMETER;
    Statement ins(db_, "INSERT OR IGNORE INTO reg_keys(parent, name, lname) VALUES(?,?,?)");
    if (!ins.ok()) return ERROR_REGISTRY_CORRUPT;
    ins.Bind(1, current).Bind(2, part).Bind(3, Lower(part));
    int rc = ins.Step();
    if (rc != SQLITE_DONE) return SqliteError(rc);
    // The id is read back by name because an ignored insert yields no new row id. A key that
    // already exists keeps the spelling it was created with.
    Statement sel(db_, "SELECT id FROM reg_keys WHERE parent=? AND lname=?");
    sel.Bind(1, current).Bind(2, Lower(part));
    if (sel.Step() != SQLITE_ROW) return ERROR_CANTWRITE;
    current = sel.Int(0);
  }
  *id = current;
  return ERROR_SUCCESS;
}

WinError RegistryHive::CreateKey(RegRoot root, std::string_view subkey) {
  std::lock_guard lock(mutex_);
  WriteTransaction tx(db_);
  if (WinError err = tx.Begun()) return err;
  int64_t id;
  if (WinError err = CreateKeyLocked(root, subkey, &id)) return err;
  return tx.Commit();
}

WinError RegistryHive::DeleteKey(RegRoot root, std::string_view subkey) {
  std::lock_guard lock(mutex_);
  // An empty list of parts means a root key, and this is decided before the write lock is taken.
  if (SplitKey(subkey).empty()) return ERROR_ACCESS_DENIED;  // a root key cannot be deleted
  WriteTransaction tx(db_);
  if (WinError err = tx.Begun()) return err;
  int64_t id;
  if (WinError err = FindKey(root, subkey, &id)) return err;
  Statement children(db_, "SELECT COUNT(*) FROM reg_keys WHERE parent=?");
  children.Bind(1, id);
  if (children.Step() != SQLITE_ROW) return ERROR_REGISTRY_CORRUPT;
  // Without this check the subkeys would keep a parent id that no longer exists and could not be
  // reached by path.
  if (children.Int(0) > 0) return ERROR_ACCESS_DENIED;
  // Values have to go with their key. SQLite may give a deleted row's id to a later key, which
  // would then inherit whatever was left.
  Statement delValues(db_, "DELETE FROM reg_values WHERE key=?");
  delValues.Bind(1, id);
  if (int rc = delValues.Step(); rc != SQLITE_DONE) return SqliteError(rc);
  Statement delKey(db_, "DELETE FROM reg_keys WHERE id=?");
  delKey.Bind(1, id);
  if (int rc = delKey.Step(); rc != SQLITE_DONE) return SqliteError(rc);
  return tx.Commit();
}

// The position is counted afresh on each call. A caller that deletes the key at index 0 finds the
// next one at 0 again, not at 1. lname is unique under a parent, so the order has no ties.
WinError RegistryHive::EnumKey(RegRoot root, std::string_view subkey, uint32_t index, std::string* name) {
  std::lock_guard lock(mutex_);
  int64_t id;
  if (WinError err = FindKey(root, subkey, &id)) return err;
  Statement st(db_, "SELECT name FROM reg_keys WHERE parent=? ORDER BY lname LIMIT 1 OFFSET ?");
  st.Bind(1, id).Bind(2, static_cast<int64_t>(index));
  int rc = st.Step();
  if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
  if (rc != SQLITE_ROW) return SqliteError(rc);
  *name = st.Text(0);
  return ERROR_SUCCESS;
}

WinError RegistryHive::SetValue(RegRoot root, std::string_view subkey, std::string_view name, uint32_t type,
                                const void* data, size_t size) {
  std::lock_guard lock(mutex_);
  // SQLite's bind call takes the size as an int, so 0x7fffffff is the largest that can be passed.
  if (size > 0x7fffffff || (size && !data)) return ERROR_INVALID_PARAMETER;
  WriteTransaction tx(db_);
  if (WinError err = tx.Begun()) return err;
  int64_t id;
  if (WinError err = FindKey(root, subkey, &id)) return err;
  // Insert or overwrite in one statement. An existing value takes the new spelling of its name
  // along with type and data, whereas CreateKey leaves a key's spelling alone.
  Statement st(db_, "INSERT INTO reg_values(key, name, lname, type, data) VALUES(?,?,?,?,?)"
                    " ON CONFLICT(key, lname) DO UPDATE SET name=excluded.name, type=excluded.type, data=excluded.data");
  st.Bind(1, id).Bind(2, name).Bind(3, Lower(name)).Bind(4, static_cast<int64_t>(type)).BindBlob(5, data, size);
  if (int rc = st.Step(); rc != SQLITE_DONE) return SqliteError(rc);
  return tx.Commit();
}

// type and data may each be null when the caller does not need them. They are written only on
// success.
WinError RegistryHive::QueryValue(RegRoot root, std::string_view subkey, std::string_view name, uint32_t* type,
                                  std::vector<uint8_t>* data) {
  std::lock_guard lock(mutex_);
  int64_t id;
  if (WinError err = FindKey(root, subkey, &id)) return err;
  Statement st(db_, "SELECT type, data FROM reg_values WHERE key=? AND lname=?");
  st.Bind(1, id).Bind(2, Lower(name));
  int rc = st.Step();
  if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
  if (rc != SQLITE_ROW) return SqliteError(rc);
  if (type) *type = static_cast<uint32_t>(st.Int(0));
  if (data) *data = st.Blob(1);
  return ERROR_SUCCESS;
}

// Needs no WriteTransaction, since the single DELETE commits by itself.
WinError RegistryHive::DeleteValue(RegRoot root, std::string_view subkey, std::string_view name) {
  std::lock_guard lock(mutex_);
  int64_t id;
  if (WinError err = FindKey(root, subkey, &id)) return err;
  Statement st(db_, "DELETE FROM reg_values WHERE key=? AND lname=?");
  st.Bind(1, id).Bind(2, Lower(name));
  if (int rc = st.Step(); rc != SQLITE_DONE) return SqliteError(rc);
  // The change count belongs to the connection, so it has to be read while mutex_ is still held,
  // before another thread's write replaces it. Zero means that no such value was there.
  return sqlite3_changes(db_) > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

// Counts positions as EnumKey does, so deleting or adding values between calls shifts the indexes
// after them. Each of the three outputs may be null.
WinError RegistryHive::EnumValue(RegRoot root, std::string_view subkey, uint32_t index, std::string* name,
                                 uint32_t* type, std::vector<uint8_t>* data) {
  std::lock_guard lock(mutex_);
  int64_t id;
  if (WinError err = FindKey(root, subkey, &id)) return err;
  Statement st(db_, "SELECT name, type, data FROM reg_values WHERE key=? ORDER BY lname LIMIT 1 OFFSET ?");
  st.Bind(1, id).Bind(2, static_cast<int64_t>(index));
  int rc = st.Step();
  if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
  if (rc != SQLITE_ROW) return SqliteError(rc);
  if (name) *name = st.Text(0);
  if (type) *type = static_cast<uint32_t>(st.Int(1));
  if (data) *data = st.Blob(2);
  return ERROR_SUCCESS;
}

}  // namespace kelvara
