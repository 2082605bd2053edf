/* IPMI device stand-in, loaded into a process with LD_PRELOAD.
 *
 * An open() of a path that is a Unix socket node (the device node under the scratch root, served by
 * zvksim) becomes a connection to that socket. On such a descriptor the IPMI send and receive ioctls
 * of <linux/ipmi.h> are carried over the socket as messages (see ipmisim_wire.h); every other call
 * (select, poll, close) acts on the real descriptor, so the product's own device code is what runs.
 * The checks follow what the Linux driver enforces on these requests: addressing, message size, and
 * the truncating receive's EMSGSIZE. Every other descriptor and ioctl is passed through untouched. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/ipmi.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "ipmisim_wire.h"

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef int (*ioctl_fn)(int, unsigned long, ...);
typedef int (*close_fn)(int);

static open_fn real_open_p;
static open_fn real_open64_p;
static openat_fn real_openat_p;
static openat_fn real_openat64_p;
static ioctl_fn real_ioctl_p;
static close_fn real_close_p;

static void* next_symbol(const char* name) { return dlsym(RTLD_NEXT, name); }

#define REAL(var, name, type)                                               \
  do {                                                                      \
    if (__atomic_load_n(&var, __ATOMIC_ACQUIRE) == NULL)                    \
      __atomic_store_n(&var, (type)next_symbol(name), __ATOMIC_RELEASE);    \
  } while (0)

/* Descriptors that are connections to a simulated device. Descriptors beyond the table are never
 * connected (the open fails with EMFILE instead), so a lookup never misses one of ours. */
#define TRACKED_MAX 65536
static unsigned char tracked[TRACKED_MAX];

static int is_tracked(int fd) {
  return fd >= 0 && fd < TRACKED_MAX && __atomic_load_n(&tracked[fd], __ATOMIC_ACQUIRE);
}
static void set_tracked(int fd, unsigned char on) {
  if (fd >= 0 && fd < TRACKED_MAX) __atomic_store_n(&tracked[fd], on, __ATOMIC_RELEASE);
}

/* Returns the connected descriptor, -1 with errno on failure, or -2 when the path is no socket node
 * (the caller then reports the original open error). */
static int connect_node(int dirfd, const char* path, int flags) {
  struct stat st;
  if (path == NULL || fstatat(dirfd, path, &st, 0) != 0 || !S_ISSOCK(st.st_mode)) return -2;
  struct sockaddr_un sa;
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  char resolved[sizeof sa.sun_path + 64];
  const char* target = path;
  if (path[0] != '/' && dirfd != AT_FDCWD) {
    int n = snprintf(resolved, sizeof resolved, "/proc/self/fd/%d/%s", dirfd, path);
    if (n < 0 || (size_t)n >= sizeof resolved) {
      errno = ENAMETOOLONG;
      return -1;
    }
    target = resolved;
  }
  if (strlen(target) >= sizeof sa.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  strcpy(sa.sun_path, target);
  int type = SOCK_STREAM | ((flags & O_CLOEXEC) ? SOCK_CLOEXEC : 0);
  int fd = socket(AF_UNIX, type, 0);
  if (fd < 0) return -1;
  if (fd >= TRACKED_MAX) {
    REAL(real_close_p, "close", close_fn);
    real_close_p(fd);
    errno = EMFILE;
    return -1;
  }
  if (connect(fd, (struct sockaddr*)&sa, sizeof sa) != 0) {
    int saved = errno;
    REAL(real_close_p, "close", close_fn);
    real_close_p(fd);
    errno = saved;
    return -1;
  }
  set_tracked(fd, 1);
  return fd;
}

/* Opening a socket node fails with ENXIO; only then is it worth looking at the node. */
static int after_open(int fd, int dirfd, const char* path, int flags) {
  if (fd >= 0 || errno != ENXIO) return fd;
  int saved = errno;
  int s = connect_node(dirfd, path, flags);
  if (s == -2) {
    errno = saved;
    return -1;
  }
  return s;
}

static mode_t mode_arg(int flags, va_list ap) {
  if (flags & (O_CREAT | O_TMPFILE)) return (mode_t)va_arg(ap, int);
  return 0;
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  REAL(real_open_p, "open", open_fn);
  return after_open(real_open_p(path, flags, mode), AT_FDCWD, path, flags);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  REAL(real_open64_p, "open64", open_fn);
  return after_open(real_open64_p(path, flags, mode), AT_FDCWD, path, flags);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  REAL(real_openat_p, "openat", openat_fn);
  return after_open(real_openat_p(dirfd, path, flags, mode), dirfd, path, flags);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  REAL(real_openat64_p, "openat64", openat_fn);
  return after_open(real_openat64_p(dirfd, path, flags, mode), dirfd, path, flags);
}

/* Fortified builds call these instead of open(). */
int __open_2(const char* path, int flags) { return open(path, flags); }
int __open64_2(const char* path, int flags) { return open64(path, flags); }
int __openat_2(int dirfd, const char* path, int flags) { return openat(dirfd, path, flags); }
int __openat64_2(int dirfd, const char* path, int flags) { return openat64(dirfd, path, flags); }

int close(int fd) {
  REAL(real_close_p, "close", close_fn);
  if (is_tracked(fd)) set_tracked(fd, 0);
  return real_close_p(fd);
}

static int write_all(int fd, const unsigned char* buf, size_t len) {
  while (len > 0) {
    ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    buf += n;
    len -= (size_t)n;
  }
  return 0;
}

static int send_command(int fd, struct ipmi_req* req) {
  if (req == NULL || req->addr == NULL) {
    errno = EFAULT;
    return -1;
  }
  /* The driver copies the address and accepts only the system interface on the BMC channel here. */
  if (req->addr_len < sizeof(struct ipmi_system_interface_addr) ||
      req->addr_len > sizeof(struct ipmi_addr)) {
    errno = EINVAL;
    return -1;
  }
  struct ipmi_system_interface_addr addr;
  memcpy(&addr, req->addr, sizeof addr);
  if (addr.addr_type != IPMI_SYSTEM_INTERFACE_ADDR_TYPE || addr.channel != IPMI_BMC_CHANNEL ||
      addr.lun > 3) {
    errno = EINVAL;
    return -1;
  }
  if (req->msg.data_len > IPMISIM_MAX_DATA) {
    errno = EMSGSIZE;
    return -1;
  }
  if (req->msg.data_len > 0 && req->msg.data == NULL) {
    errno = EFAULT;
    return -1;
  }
  unsigned char buf[sizeof(struct ipmisim_hdr) + IPMISIM_MAX_DATA];
  struct ipmisim_hdr h;
  memset(&h, 0, sizeof h);
  h.magic = IPMISIM_MAGIC;
  h.kind = IPMISIM_KIND_REQUEST;
  h.netfn = req->msg.netfn;
  h.cmd = req->msg.cmd;
  h.lun = addr.lun;
  h.msgid = req->msgid;
  h.data_len = req->msg.data_len;
  memcpy(buf, &h, sizeof h);
  if (req->msg.data_len > 0) memcpy(buf + sizeof h, req->msg.data, req->msg.data_len);
  return write_all(fd, buf, sizeof h + req->msg.data_len);
}

static int receive_message(int fd, struct ipmi_recv* rsp, int truncate) {
  if (rsp == NULL) {
    errno = EFAULT;
    return -1;
  }
  struct ipmisim_hdr h;
  ssize_t n = recv(fd, &h, sizeof h, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EWOULDBLOCK) errno = EAGAIN; /* nothing queued, as the driver says */
    return -1;
  }
  if (n == 0) {
    errno = EIO; /* the controller went away */
    return -1;
  }
  if ((size_t)n < sizeof h) {
    do n = recv(fd, &h, sizeof h, MSG_PEEK | MSG_WAITALL);
    while (n < 0 && errno == EINTR);
    if (n != (ssize_t)sizeof h) {
      errno = EIO;
      return -1;
    }
  }
  if (h.magic != IPMISIM_MAGIC || h.kind != IPMISIM_KIND_RESPONSE || h.data_len > IPMISIM_MAX_DATA) {
    errno = EIO;
    return -1;
  }
  if (rsp->addr == NULL || rsp->addr_len < sizeof(struct ipmi_system_interface_addr)) {
    errno = EINVAL;
    return -1;
  }
  if (h.data_len > 0 && rsp->msg.data == NULL) {
    errno = EFAULT;
    return -1;
  }
  /* The plain receive leaves a message that does not fit in the queue. */
  if (!truncate && h.data_len > rsp->msg.data_len) {
    errno = EMSGSIZE;
    return -1;
  }
  unsigned char buf[sizeof h + IPMISIM_MAX_DATA];
  size_t total = sizeof h + h.data_len;
  do n = recv(fd, buf, total, MSG_WAITALL);
  while (n < 0 && errno == EINTR);
  if (n != (ssize_t)total) {
    errno = EIO;
    return -1;
  }
  struct ipmi_system_interface_addr addr;
  memset(&addr, 0, sizeof addr);
  addr.addr_type = IPMI_SYSTEM_INTERFACE_ADDR_TYPE;
  addr.channel = IPMI_BMC_CHANNEL;
  addr.lun = h.lun;
  memcpy(rsp->addr, &addr, sizeof addr);
  rsp->addr_len = sizeof addr;
  rsp->recv_type = IPMI_RESPONSE_RECV_TYPE;
  rsp->msgid = h.msgid;
  rsp->msg.netfn = h.netfn;
  rsp->msg.cmd = h.cmd;
  unsigned short copy = h.data_len;
  int truncated = 0;
  if (copy > rsp->msg.data_len) {
    copy = rsp->msg.data_len;
    truncated = 1;
  }
  if (copy > 0) memcpy(rsp->msg.data, buf + sizeof h, copy);
  rsp->msg.data_len = copy;
  if (truncated) {
    errno = EMSGSIZE; /* the truncating receive delivers the message and still says so */
    return -1;
  }
  return 0;
}

int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (is_tracked(fd)) {
    switch (request) {
      case IPMICTL_SEND_COMMAND:
        return send_command(fd, (struct ipmi_req*)arg);
      case IPMICTL_RECEIVE_MSG_TRUNC:
        return receive_message(fd, (struct ipmi_recv*)arg, 1);
      case IPMICTL_RECEIVE_MSG:
        return receive_message(fd, (struct ipmi_recv*)arg, 0);
      default:
        errno = ENOTTY;
        return -1;
    }
  }
  REAL(real_ioctl_p, "ioctl", ioctl_fn);
  return real_ioctl_p(fd, request, arg);
}

/* Lets a process (the test support) tell that the library is loaded. */
__attribute__((visibility("default"))) const int kiv_ipmidev_loaded = 1;
