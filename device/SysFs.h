#pragma once
// SysFs mirror: an in-memory copy of a sysfs subtree (directories, attribute files with their
// contents, symbolic links with their targets) that answers questions without touching the file
// system again, except where a query re-reads a link. Each entry becomes a SysFsElement held by a
// SysFsTreeElement under the mirror's root.
//
// Paths are used as given (callers put the scratch root in front). Nothing is logged and nothing is
// thrown on file-system errors: an entry that cannot be examined is left out, an unreadable
// attribute has the empty value, an unreadable link an empty target. Walks of the tree are
// iterative, so a very deep tree cannot exhaust the stack, and following links ends after
// SysFs::kMaxLinkFollows links. No locks: one SysFs must not be queried while it is being rebuilt.
#include <sys/stat.h>

#include <list>
#include <string>

class SysFsElement {
 public:
  SysFsElement(const std::string& name, const std::string& path);
  SysFsElement();
  virtual ~SysFsElement();
  virtual std::string getName();
  virtual std::string getPath();
  virtual std::string getValueSeparator();
  virtual std::string getValue();

  // lstat of `path` into the stored status; on failure the status is zeroed and false returned.
  bool loadStatData(const std::string& path);
  struct stat getStat();
  // "[", 'd', 'l' or '-', the nine permission characters, "]".
  std::string getPermissions();

 protected:
  std::string name;  // the entry's file name; the root's is its whole path
  std::string path;
  struct stat statData;
};

class SysFsAttrib : public SysFsElement {
 public:
  SysFsAttrib(const std::string& name, const std::string& path);
  SysFsAttrib();
  // The status is read again from the file system; the value is copied.
  SysFsAttrib(const SysFsAttrib& other);
  SysFsAttrib& operator=(const SysFsAttrib&) = default;
  ~SysFsAttrib() override;
  std::string getValueSeparator() override;
  std::string getValue() override;

  // One read of at most 4096 bytes, up to the first NUL, made pretty; empty under "/kernel/debug"
  // or when the file cannot be opened.
  std::string readData();
  // Blanks and newlines become one blank when a non-blank follows, else they are dropped.
  std::string _makePretty(const std::string& text);

 private:
  std::string value;
};

class SysFsDirectory : public SysFsElement {
 public:
  SysFsDirectory(const std::string& name, const std::string& path);
  SysFsDirectory();
  SysFsDirectory(const SysFsDirectory& other);
  SysFsDirectory& operator=(const SysFsDirectory&) = default;
  ~SysFsDirectory() override;
};

class SysFsLink : public SysFsElement {
 public:
  SysFsLink(const std::string& name, const std::string& path);
  SysFsLink();
  SysFsLink(const SysFsLink& other);
  SysFsLink& operator=(const SysFsLink&) = default;
  ~SysFsLink() override;
  std::string getValueSeparator() override;
  std::string getValue() override;

 private:
  std::string target;  // as readlink gave it (at most 254 bytes)
};

// One node of the mirror: owns its element and its children.
class SysFsTreeElement {
 public:
  SysFsTreeElement();
  explicit SysFsTreeElement(SysFsElement* element);
  ~SysFsTreeElement();
  SysFsTreeElement(const SysFsTreeElement&) = delete;
  SysFsTreeElement& operator=(const SysFsTreeElement&) = delete;

  // Replaces the element pointer; the previous element is not deleted.
  void setElement(SysFsElement* element);
  SysFsElement* getElement();
  void addChildtoBack(SysFsTreeElement* child);

 private:
  friend class SysFs;
  std::list<SysFsTreeElement*> children;
  SysFsElement* element;
};

class SysFs {
 public:
  // Links followed by one getValue before it gives up (the kernel's own limit on a path).
  static constexpr int kMaxLinkFollows = 40;

  SysFs();
  ~SysFs();
  SysFs(const SysFs&) = delete;
  SysFs& operator=(const SysFs&) = delete;

  void deleteAll();
  // Rebuilds the mirror from the directory `path`.
  void synchronize(const std::string& path);
  // Names in `dir` other than "." and "..", put in front of `list` in ascending order; the count
  // of the listing (with "." and ".."), 0 for a link, -1 when it cannot be listed.
  int dirList(const std::string& dir, std::list<std::string>& list);

  bool exists(const std::string& name);
  // An element of this name, and of this value unless `value` is empty.
  bool exists(const std::string& name, const std::string& value);
  // A "class" attribute of this class and subclass (programming interface 00).
  bool existsDeviceClass(unsigned int classAndSubclass);
  // The path names mirrored entries all the way; links are not followed.
  bool existsPath(const std::string& path);
  // Paths of the elements of this name and value ("notset": any value); not below a match.
  std::list<std::string> getPaths(const std::string& name, const std::string& value);
  // The value at a path: an attribute's text, a link's absolute target; links on the way are
  // followed while their targets lie in the mirror.
  std::string getValue(const std::string& path);

  void toCout(bool showValues, bool showPermissions, int maxDepth);
  void stats();

  static std::string networkPath;

 private:
  void _synchronize(const std::string& path, SysFsTreeElement* node);
  int _traversDir(const std::string& dir, std::list<SysFsElement*>& elements);
  bool _exists(const std::string& name, const std::string& value, SysFsTreeElement* node);
  bool _existsPath(const std::list<std::string>& components, SysFsTreeElement* node);
  void _getPaths(const std::string& name, const std::string& value, SysFsTreeElement* node,
                 std::list<std::string>& paths);
  std::string _getValue(const std::string& path, int followsLeft);
  std::list<std::string> _tokenizePath(const std::string& path);
  std::string _makeAbsolutePath(const std::string& value, const std::string& path);
  void _toCout(SysFsTreeElement* node, int level);
  void _toCout(SysFsElement* element, int level);

  SysFsTreeElement* root;
  int maxLevel;
};
