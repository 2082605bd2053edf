/*
 * Mirrors a sysfs directory tree in memory and answers questions about it by name, value or path.
 * synchronize throws the old tree away and walks the disk once; each node owns its element and its
 * children through raw pointers. Before that call the root has no element, so searches find
 * nothing and getValue gives empty text. Attribute values are as old as the last synchronize,
 * while getValue looks at the disk again for links and dirList bypasses the mirror altogether. No
 * method here takes a lock, so a rebuild must not overlap a query from another thread.
 */
#include "SysFs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "kivCPtr.h"
#include "kivFd.h"

std::string SysFs::networkPath = "/sys/class/net";

namespace {

// Asks the disk at each call, not the mirror. lstat examines the link itself rather than its
// target, and a path that has vanished counts as no link.
bool isLinkNow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The names in `dir` but "." and "..", in name order. Returns scandir's count (those two included),
// or -1 when the directory cannot be listed.
int sortedNames(const std::string& dir, std::vector<std::string>& names) {
  struct dirent** list = nullptr;
  int n = ::scandir(dir.c_str(), &list, nullptr, alphasort);
  if (n < 0) return -1;
  kivCArray<dirent> entries(list, n);
  names.reserve(static_cast<size_t>(n));
  for (int i = 0; i < entries.size(); ++i) {
    const char* name = entries[i]->d_name;
    if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) names.emplace_back(name);
  }
  return n;
}

}  // namespace

// ---- SysFsElement ----

SysFsElement::SysFsElement(const std::string& name_, const std::string& path_)
    : name(name_), path(path_) {
  // The type and permissions are those of this moment; nothing refreshes them later unless
  // loadStatData is called again.
  loadStatData(path);
}

SysFsElement::SysFsElement() { std::memset(&statData, 0, sizeof statData); }

SysFsElement::~SysFsElement() = default;

std::string SysFsElement::getName() { return name; }
std::string SysFsElement::getPath() { return path; }
std::string SysFsElement::getValueSeparator() { return std::string(); }
std::string SysFsElement::getValue() { return std::string(); }

// On failure the structure is zeroed again, so the accessors never show leftovers of an earlier
// path.
bool SysFsElement::loadStatData(const std::string& p) {
  if (::lstat(p.c_str(), &statData) == 0) return true;
  std::memset(&statData, 0, sizeof statData);
  return false;
}

struct stat SysFsElement::getStat() { return statData; }

// Builds the text in the manner of ls: a directory with mode 0755 gives "[drwxr-xr-x]". An element
// whose lstat failed has mode 0 and gives "[----------]".
std::string SysFsElement::getPermissions() {
  const mode_t mode = statData.st_mode;
  std::string text = "[";
  text += S_ISDIR(mode) ? 'd' : S_ISLNK(mode) ? 'l' : '-';
  const mode_t bits[9] = {S_IRUSR, S_IWUSR, S_IXUSR, S_IRGRP, S_IWGRP,
                          S_IXGRP, S_IROTH, S_IWOTH, S_IXOTH};
  const char letters[3] = {'r', 'w', 'x'};
  // The nine bits run owner, group, others, so i % 3 picks the matching letter: i = 5 is S_IXGRP
  // and gives 'x'.
  for (int i = 0; i < 9; ++i) text += (mode & bits[i]) != 0 ? letters[i % 3] : '-';
  return text + "]";
}

// ---- SysFsAttrib ----

SysFsAttrib::SysFsAttrib(const std::string& name_, const std::string& path_)
    : SysFsElement(name_, path_) {
  // The content is read once, here. getValue later returns this stored text, so a change in sysfs
  // stays unnoticed until the mirror is rebuilt.
  value = readData();
}

SysFsAttrib::SysFsAttrib() = default;

// The value is copied without another read, but the base constructor runs lstat on the path again,
// so the copy's stat data can be newer than its value.
SysFsAttrib::SysFsAttrib(const SysFsAttrib& other)
    : SysFsElement(other.name, other.path), value(other.value) {}

SysFsAttrib::~SysFsAttrib() = default;

std::string SysFsAttrib::getValueSeparator() { return " = "; }
std::string SysFsAttrib::getValue() { return value; }

std::string SysFsAttrib::readData() {
  // Tested before the open, so that attributes under the kernel's debug tree are not even opened.
  if (contains(path, "/kernel/debug")) return std::string();
  // Non-blocking: an attribute whose read would wait (a FIFO-like file) gives what it has.
  kivFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::string();
  // One byte more than is read, and zero-filled, so the text ends in a NUL even when all 4096
  // bytes arrive. Longer content is cut, as there is a single successful read.
  char buf[4096 + 1] = {0};
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, 4096);
  } while (n < 0 && errno == EINTR);
  // End of file, a read error and "would block" all give the same empty value; the caller can't
  // tell them apart.
  if (n <= 0) return std::string();
  return _makePretty(std::string(buf));  // up to the first NUL
}

// Turns a line feed into a space, shortens a run of blanks to one and drops a blank or line feed
// at the very end: "a  b\n" becomes "a b". This lets exists compare against plain text without the
// final line feed that sysfs attributes usually carry. Only a following blank suppresses a space,
// so two line feeds between words give two spaces.
std::string SysFsAttrib::_makePretty(const std::string& text) {
  std::string pretty;
  pretty.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != ' ' && c != '\n')
      pretty += c;
    else if (i + 1 < text.size() && text[i + 1] != ' ')
      pretty += ' ';
  }
  return pretty;
}

// ---- SysFsDirectory ----

SysFsDirectory::SysFsDirectory(const std::string& name_, const std::string& path_)
    : SysFsElement(name_, path_) {}
SysFsDirectory::SysFsDirectory() = default;
SysFsDirectory::SysFsDirectory(const SysFsDirectory& other) : SysFsElement(other.name, other.path) {}
SysFsDirectory::~SysFsDirectory() = default;

// ---- SysFsLink ----

SysFsLink::SysFsLink(const std::string& name_, const std::string& path_)
    : SysFsElement(name_, path_) {
  char buf[255];
  ssize_t n = ::readlink(path.c_str(), buf, 254);
  // readlink writes no terminating NUL, hence the explicit length. A target longer than 254 bytes
  // is cut, and a failed call leaves the target empty.
  if (n > 0) target.assign(buf, static_cast<size_t>(n));
}

SysFsLink::SysFsLink() = default;
SysFsLink::SysFsLink(const SysFsLink& other) : SysFsElement(other.name, other.path), target(other.target) {}
SysFsLink::~SysFsLink() = default;

std::string SysFsLink::getValueSeparator() { return " -> "; }
std::string SysFsLink::getValue() { return target; }

// ---- SysFsTreeElement ----

SysFsTreeElement::SysFsTreeElement() : element(nullptr) {}
SysFsTreeElement::SysFsTreeElement(SysFsElement* element_) : element(element_) {}

// Deletes the element and the whole subtree, so pointers obtained from getElement or
// addChildtoBack die with the tree.
SysFsTreeElement::~SysFsTreeElement() {
  delete element;
  // Descendants are taken apart one by one, so the depth of the tree costs no stack.
  std::vector<SysFsTreeElement*> pending(children.begin(), children.end());
  // Pointers already moved to the work list must not stay reachable from here as well.
  children.clear();
  while (!pending.empty()) {
    SysFsTreeElement* node = pending.back();
    pending.pop_back();
    if (node == nullptr) continue;
    pending.insert(pending.end(), node->children.begin(), node->children.end());
    // Emptied before the delete, so the node's own destructor finds no children and doesn't
    // recurse or free them a second time.
    node->children.clear();
    delete node;
  }
}

// The node takes ownership, since its destructor deletes the element. A previous element is
// overwritten without being deleted; synchronize calls this on a fresh root, which holds null.
void SysFsTreeElement::setElement(SysFsElement* element_) { element = element_; }
SysFsElement* SysFsTreeElement::getElement() { return element; }
void SysFsTreeElement::addChildtoBack(SysFsTreeElement* child) { children.push_back(child); }

// ---- SysFs ----

SysFs::SysFs() : root(new SysFsTreeElement()), maxLevel(0) {}

SysFs::~SysFs() { delete root; }

// A new empty root replaces the old one at once, because the other methods dereference root
// without a test.
void SysFs::deleteAll() {
  delete root;
  root = new SysFsTreeElement();
  maxLevel = 0;
}

void SysFs::synchronize(const std::string& path) {
  deleteAll();
  // The root's name is its full path, unlike the bare names below it: after
  // synchronize("/sys/class/net") a search for "net" doesn't match the root.
  root->setElement(new SysFsDirectory(path, path));
  _synchronize(path, root);
}

void SysFs::_synchronize(const std::string& path, SysFsTreeElement* node) {
  // Depth first with a stack of our own: each directory's children in name order, each child's
  // subtree before its next sibling.
  std::vector<std::pair<std::string, SysFsTreeElement*>> pending{{path, node}};
  while (!pending.empty()) {
    // Moved into locals before the pop, which destroys the stack entry.
    auto [dir, parent] = std::move(pending.back());
    pending.pop_back();
    std::list<SysFsElement*> elements;
    // The result is ignored on purpose of the walk: a plain file can't be listed and a link
    // returns 0, so both simply stay leaves.
    _traversDir(dir, elements);
    std::vector<std::pair<std::string, SysFsTreeElement*>> below;
    for (SysFsElement* element : elements) {
      auto* child = new SysFsTreeElement(element);
      parent->addChildtoBack(child);
      below.emplace_back(dir + "/" + element->getName(), child);
    }
    // Pushed in reverse, because the stack hands out the last entry first; the first child by name
    // is therefore visited next.
    for (auto it = below.rbegin(); it != below.rend(); ++it) pending.push_back(std::move(*it));
  }
}

// Fills the list with one new element per entry, which the caller must take over. The return value
// is scandir's count, so an empty directory gives 2, not 0.
int SysFs::_traversDir(const std::string& dir, std::list<SysFsElement*>& elements) {
  if (isLinkNow(dir)) return 0;  // links are never followed
  if (contains(dir, "/sys/kernel/debug")) return 0;
  std::vector<std::string> names;
  int n = sortedNames(dir, names);
  if (n < 0) return -1;
  // Walking backwards and pushing to the front leaves the list in name order.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    const std::string& name = *it;
    const std::string p = dir + "/" + name;
    struct stat st;
    // An entry may disappear between the listing and this call; it is skipped and the rest goes
    // on.
    if (::lstat(p.c_str(), &st) != 0) continue;
    SysFsElement* element = nullptr;
    if (S_ISLNK(st.st_mode))
      element = new SysFsLink(name, p);
    else if ((st.st_mode & 0x8000) != 0)
      element = new SysFsAttrib(name, p);
    else if ((st.st_mode & 0x4000) != 0)
      element = new SysFsDirectory(name, p);
    if (element != nullptr) elements.push_front(element);
  }
  return n;
}

int SysFs::dirList(const std::string& dir, std::list<std::string>& list) {
  // A name without a leading slash is taken from the file system root: "sys/class" becomes
  // "/sys/class", and empty text becomes "/".
  const std::string p = !dir.empty() && dir[0] == '/' ? dir : "/" + dir;
  if (isLinkNow(p)) return 0;
  std::vector<std::string> names;
  int n = sortedNames(p, names);
  // Names go in front of whatever the caller's list already holds, in name order.
  if (n >= 0) list.insert(list.begin(), names.begin(), names.end());
  return n;
}

bool SysFs::exists(const std::string& name) { return exists(name, std::string()); }

// An empty value means "any value", so this overload also serves the search by name alone.
bool SysFs::exists(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  return _exists(name, value, root);
}

bool SysFs::_exists(const std::string& name, const std::string& value, SysFsTreeElement* node) {
  // Each node before its children, children in order.
  std::vector<SysFsTreeElement*> pending{node};
  while (!pending.empty()) {
    SysFsTreeElement* n = pending.back();
    pending.pop_back();
    if (n == nullptr) continue;
    SysFsElement* e = n->element;
    if (e != nullptr && e->getName() == name && (value.empty() || e->getValue() == value))
      return true;
    pending.insert(pending.end(), n->children.rbegin(), n->children.rend());
  }
  return false;
}

// Searches the mirror for an attribute "class" with a zero programming interface byte: 0x0200 is
// looked up as "0x020000". A device whose last byte differs isn't found.
bool SysFs::existsDeviceClass(unsigned int classAndSubclass) {
  char text[10];
  std::snprintf(text, sizeof text, "0x%04x00", classAndSubclass);
  return exists("class", text);
}

// Compares whole components, so "/sys/class/network" isn't taken to lie below a root of
// "/sys/class/net", and doubled or trailing slashes make no difference. The root's own path leaves
// no components and gives true.
bool SysFs::existsPath(const std::string& path) {
  if (path.empty() || root->element == nullptr) return false;
  std::list<std::string> components = _tokenizePath(path);
  for (const std::string& part : _tokenizePath(root->element->getPath())) {
    if (components.empty() || components.front() != part) return false;
    components.pop_front();
  }
  return _existsPath(components, root);
}

bool SysFs::_existsPath(const std::list<std::string>& components, SysFsTreeElement* node) {
  for (const std::string& part : components) {
    SysFsTreeElement* next = nullptr;
    for (SysFsTreeElement* child : node->children) {
      if (child != nullptr && child->element != nullptr && child->element->getName() == part) {
        next = child;
        break;
      }
    }
    if (next == nullptr) return false;
    node = next;
  }
  return true;
}

std::list<std::string> SysFs::getPaths(const std::string& name, const std::string& value) {
  std::list<std::string> paths;
  _getPaths(name, value, root, paths);
  return paths;
}

void SysFs::_getPaths(const std::string& name, const std::string& value, SysFsTreeElement* node,
                      std::list<std::string>& paths) {
  std::vector<SysFsTreeElement*> pending{node};
  while (!pending.empty()) {
    SysFsTreeElement* n = pending.back();
    pending.pop_back();
    if (n == nullptr) continue;
    SysFsElement* e = n->element;
    // Here "notset" stands for any value. Empty text is compared literally, unlike in exists, and
    // matches elements without a value.
    if (e != nullptr && e->getName() == name && (value == "notset" || e->getValue() == value)) {
      paths.push_back(e->getPath());
      continue;  // nothing below a match
    }
    pending.insert(pending.end(), n->children.rbegin(), n->children.rend());
  }
}

std::string SysFs::getValue(const std::string& path) { return _getValue(path, kMaxLinkFollows); }

// Strips the root's components, then descends by name. A link in the middle of the path restarts
// the search from its target with one follow less; a link at the end isn't followed, and its
// target is the answer.
std::string SysFs::_getValue(const std::string& path, int followsLeft) {
  if (root->element == nullptr) return std::string();
  std::list<std::string> components = _tokenizePath(path);
  for (const std::string& part : _tokenizePath(root->element->getPath())) {
    if (components.empty() || components.front() != part) return std::string();
    components.pop_front();
  }

  SysFsTreeElement* node = root;
  for (auto it = components.begin(); it != components.end();) {
    SysFsTreeElement* next = nullptr;
    for (SysFsTreeElement* child : node->children) {
      if (child != nullptr && child->element != nullptr && child->element->getName() == *it) {
        next = child;
        break;
      }
    }
    if (next == nullptr) return std::string();
    ++it;
    SysFsElement* e = next->element;
    // The mirror holds no children below a link, so the remaining components can only be found
    // through the target.
    if (it != components.end() && isLinkNow(e->getPath())) {
      // A link on the way: go on from its target, which must again lie in the mirror. Links that
      // lead into each other end here after kMaxLinkFollows.
      if (followsLeft <= 0) return std::string();
      std::string target = e->getValue();
      std::string newPath;
      if (!target.empty() && target[0] == '/') {
        newPath = target;
      } else {
        const std::string childPath = e->getPath();
        // The link's directory, with its trailing slash kept for the loop below.
        std::string dir = childPath.substr(0, childPath.size() - e->getName().size());
        // Each "../" takes one level off the directory. For "/sys/class/net/eth0" pointing to
        // "../../devices/x", dir shrinks from "/sys/class/net/" to "/sys/class/" and then "/sys/".
        // The result "/sys//devices/x" is fine, since the tokenizer skips empty components.
        for (size_t up = target.find("../"); up != std::string::npos; up = target.find("../")) {
          target.erase(0, up + 3);
          if (dir.size() >= 2) dir.erase(dir.rfind('/', dir.size() - 2) + 1);
        }
        newPath = dir + "/" + target;
      }
      for (; it != components.end(); ++it) newPath += "/" + *it;
      // An inner answer that began with ".." has already been made absolute against its own path
      // and passes through unchanged.
      return _makeAbsolutePath(_getValue(newPath, followsLeft - 1), path);
    }
    node = next;
  }

  SysFsElement* e = node->element;
  std::string answer;
  if (isLinkNow(e->getPath()))
    answer = SysFsLink(e->getName(), e->getPath()).getValue();  // the target as it is now
  else
    answer = e->getValue();
  return _makeAbsolutePath(answer, path);
}

std::list<std::string> SysFs::_tokenizePath(const std::string& path) {
  std::list<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Only values that begin with ".." are rewritten; others come back as they are, slashes included.
std::string SysFs::_makeAbsolutePath(const std::string& value, const std::string& path) {
  std::list<std::string> parts = _tokenizePath(value);
  size_t up = 0;
  while (!parts.empty() && parts.front() == "..") {
    parts.pop_front();
    ++up;
  }
  if (up == 0) return value;
  const std::list<std::string> base = _tokenizePath(path);
  // One component goes for the link's own name and one for each "..". With "/sys/class/net/eth0"
  // and "../../devices/x" that is 4 - 1 - 2 = 1, giving "/sys/devices/x". With more ".." than
  // levels, keep is zero or negative and the result starts at "/".
  const long keep = static_cast<long>(base.size()) - 1 - static_cast<long>(up);
  std::string result = "/";
  long i = 0;
  for (auto it = base.begin(); it != base.end() && i < keep; ++it, ++i) result += *it + "/";
  bool first = true;
  for (const std::string& part : parts) {
    if (!first) result += "/";
    result += part;
    first = false;
  }
  return result;
}

// The arguments have no effect. The root counts as level 0, and maxLevel only grows until
// deleteAll resets it.
void SysFs::toCout(bool, bool, int) { _toCout(root, 0); }

void SysFs::_toCout(SysFsTreeElement* node, int level) {
  std::vector<std::pair<SysFsTreeElement*, int>> pending{{node, level}};
  while (!pending.empty()) {
    auto [n, depth] = pending.back();
    pending.pop_back();
    if (n == nullptr) continue;
    if (depth > maxLevel) maxLevel = depth;
    _toCout(n->element, depth);
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it)
      pending.emplace_back(*it, depth + 1);
  }
}

// The mirror prints nothing: the walk only measures its depth.
void SysFs::_toCout(SysFsElement*, int) {}

void SysFs::stats() {}
