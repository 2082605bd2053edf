/* IPMI device stand-in, loaded into a process with LD_PRELOAD.
 *
 * An open() of a path that is a Unix socket node (the device node under the scratch root, served by
 * zvksim) becomes a connection to that socket. With KIV_ROOT set, the driver's own device names
 * (/dev/ipmiN, /dev/ipmi/N, /dev/ipmidev/N) open the scratch root's $KIV_ROOT/dev/ipmiN instead, so
 * an unmodified IPMI client reaches the simulated controller.
 *
 * On such a descriptor the IPMI send and receive ioctls of <linux/ipmi.h> are carried over the socket
 * as messages (see ipmisim_wire.h); the driver's other requests (events on or off, own address and
 * LUN, timing parameters, maintenance mode, command registration) keep their state here and answer
 * what the driver answers; every other call (select, poll, close) acts on the real descriptor, so the
 * product's own device code is what runs. The checks follow what the Linux driver enforces on these
 * requests: addressing, message size, and the truncating receive's EMSGSIZE; a request the driver
 * does not know fails with ENOTTY. Every other descriptor is passed through untouched. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/ipmi.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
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

/* What the driver keeps per open device: its default timing for requests and the commands it
 * registered to receive. */
struct reg {
  struct reg* next;
  unsigned char netfn, cmd;
  unsigned int chans; /* one bit per channel */
};
struct conn {
  struct conn* next;
  int fd;
  int retries;
  unsigned int retry_time_ms;
  struct reg* regs;
};

/* Channels of one interface (IPMI_MAX_CHANNELS in the driver). */
#define CHANNELS 16

/* What the driver keeps per interface, shared by everyone who opened it: the own slave address and
 * LUN on each channel and the maintenance mode. Here that is per process, as this library cannot see
 * another process's descriptors. */
static pthread_mutex_t state_lock = PTHREAD_MUTEX_INITIALIZER;
static struct conn* conns;
static unsigned char my_address[CHANNELS];
static unsigned char my_lun[CHANNELS];
static int interface_ready;
static int maintenance_mode = IPMI_MAINTENANCE_MODE_AUTO;

static void interface_defaults(void) {
  if (interface_ready) return;
  for (int i = 0; i < CHANNELS; ++i) {
    my_address[i] = IPMI_BMC_SLAVE_ADDR;
    my_lun[i] = 2; /* the driver's default: the system-software LUN */
  }
  interface_ready = 1;
}

static struct conn* find_conn(int fd) {
  for (struct conn* c = conns; c != NULL; c = c->next)
    if (c->fd == fd) return c;
  return NULL;
}

static void drop_conn_locked(int fd) {
  for (struct conn** p = &conns; *p != NULL; p = &(*p)->next) {
    if ((*p)->fd != fd) continue;
    struct conn* c = *p;
    *p = c->next;
    while (c->regs != NULL) {
      struct reg* r = c->regs;
      c->regs = r->next;
      free(r);
    }
    free(c);
    return;
  }
}

static void drop_conn(int fd) {
  pthread_mutex_lock(&state_lock);
  drop_conn_locked(fd);
  pthread_mutex_unlock(&state_lock);
}

/* A fresh open starts with the driver's defaults: the interface's own retry timing, no commands
 * registered. A record left by a descriptor closed behind this library's back goes. */
static int add_conn(int fd) {
  struct conn* c = calloc(1, sizeof *c);
  if (c == NULL) return -1;
  c->fd = fd;
  c->retries = -1;
  c->retry_time_ms = 0;
  pthread_mutex_lock(&state_lock);
  drop_conn_locked(fd);
  c->next = conns;
  conns = c;
  pthread_mutex_unlock(&state_lock);
  return 0;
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
  if (connect(fd, (struct sockaddr*)&sa, sizeof sa) != 0 || add_conn(fd) != 0) {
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

/* The names the driver's device of interface N goes by: /dev/ipmiN, /dev/ipmi/N and /dev/ipmidev/N.
 * Returns the digits of N, or NULL. */
static const char* device_number(const char* path) {
  static const char* const prefixes[] = {"/dev/ipmi", "/dev/ipmi/", "/dev/ipmidev/"};
  for (size_t i = 0; i < sizeof prefixes / sizeof prefixes[0]; ++i) {
    size_t n = strlen(prefixes[i]);
    if (strncmp(path, prefixes[i], n) != 0) continue;
    const char* digits = path + n;
    const char* p = digits;
    while (*p >= '0' && *p <= '9') ++p;
    if (p != digits && *p == '\0') return digits;
  }
  return NULL;
}

/* With KIV_ROOT set (as the rest of the system reads it: trailing slashes dropped, "/" is no root),
 * a device name of the driver becomes the scratch root's node for that interface. Returns `path`
 * itself when nothing is mapped, NULL with ENAMETOOLONG when the mapped name does not fit. */
static const char* map_device(const char* path, char* buf, size_t size) {
  if (path == NULL || path[0] != '/') return path;
  const char* digits = device_number(path);
  if (digits == NULL) return path;
  const char* root = getenv("KIV_ROOT");
  if (root == NULL) return path;
  size_t len = strlen(root);
  while (len > 1 && root[len - 1] == '/') --len;
  if (len == 0 || (len == 1 && root[0] == '/')) return path;
  int n = snprintf(buf, size, "%.*s/dev/ipmi%s", (int)len, root, digits);
  if (n < 0 || (size_t)n >= size) {
    errno = ENAMETOOLONG;
    return NULL;
  }
  return buf;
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
  char buf[4096];
  if ((path = map_device(path, buf, sizeof buf)) == NULL) return -1;
  REAL(real_open_p, "open", open_fn);
  return after_open(real_open_p(path, flags, mode), AT_FDCWD, path, flags);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  char buf[4096];
  if ((path = map_device(path, buf, sizeof buf)) == NULL) return -1;
  REAL(real_open64_p, "open64", open_fn);
  return after_open(real_open64_p(path, flags, mode), AT_FDCWD, path, flags);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  char buf[4096];
  if ((path = map_device(path, buf, sizeof buf)) == NULL) return -1;
  REAL(real_openat_p, "openat", openat_fn);
  return after_open(real_openat_p(dirfd, path, flags, mode), dirfd, path, flags);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  char buf[4096];
  if ((path = map_device(path, buf, sizeof buf)) == NULL) return -1;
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
  if (is_tracked(fd)) {
    set_tracked(fd, 0);
    drop_conn(fd);
  }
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

/* Registers (on) or unregisters (off) this descriptor for command netfn/cmd on the channels in chans.
 * As in the driver, a registration that overlaps anyone's is refused with EBUSY, and unregistering
 * what this descriptor never registered with ENOENT. */
static int register_command(struct conn* c, unsigned char netfn, unsigned char cmd, unsigned int chans, int on) {
  if (on) {
    if (chans == 0) return 0;
    for (struct conn* o = conns; o != NULL; o = o->next)
      for (struct reg* r = o->regs; r != NULL; r = r->next)
        if (r->netfn == netfn && r->cmd == cmd && (r->chans & chans) != 0) {
          errno = EBUSY;
          return -1;
        }
    struct reg* r = calloc(1, sizeof *r);
    if (r == NULL) {
      errno = ENOMEM;
      return -1;
    }
    r->netfn = netfn;
    r->cmd = cmd;
    r->chans = chans;
    r->next = c->regs;
    c->regs = r;
    return 0;
  }
  int found = 0;
  for (struct reg** p = &c->regs; *p != NULL;) {
    struct reg* r = *p;
    if (r->netfn == netfn && r->cmd == cmd && (r->chans & chans) != 0) {
      found = 1;
      r->chans &= ~chans;
      if (r->chans == 0) {
        *p = r->next;
        free(r);
        continue;
      }
    }
    p = &r->next;
  }
  if (!found) {
    errno = ENOENT;
    return -1;
  }
  return 0;
}

static int is_state_request(unsigned long request) {
  switch (request) {
    case IPMICTL_SET_GETS_EVENTS_CMD:
    case IPMICTL_SET_MY_ADDRESS_CMD:
    case IPMICTL_GET_MY_ADDRESS_CMD:
    case IPMICTL_SET_MY_LUN_CMD:
    case IPMICTL_GET_MY_LUN_CMD:
    case IPMICTL_SET_MY_CHANNEL_ADDRESS_CMD:
    case IPMICTL_GET_MY_CHANNEL_ADDRESS_CMD:
    case IPMICTL_SET_MY_CHANNEL_LUN_CMD:
    case IPMICTL_GET_MY_CHANNEL_LUN_CMD:
    case IPMICTL_SET_TIMING_PARMS_CMD:
    case IPMICTL_GET_TIMING_PARMS_CMD:
    case IPMICTL_GET_MAINTENANCE_MODE_CMD:
    case IPMICTL_SET_MAINTENANCE_MODE_CMD:
    case IPMICTL_REGISTER_FOR_CMD:
    case IPMICTL_UNREGISTER_FOR_CMD:
    case IPMICTL_REGISTER_FOR_CMD_CHANS:
    case IPMICTL_UNREGISTER_FOR_CMD_CHANS:
      return 1;
    default:
      return 0;
  }
}

/* The driver's requests that change or read only its own state (is_state_request). Called with
 * state_lock held. */
static int state_request(struct conn* c, unsigned long request, void* arg) {
  if (arg == NULL) {
    errno = EFAULT; /* each of these copies its argument in or out */
    return -1;
  }
  interface_defaults();
  switch (request) {
    case IPMICTL_SET_GETS_EVENTS_CMD:
      /* Accepted either way: the simulated controller raises no events, so none are ever queued. */
      return 0;
    case IPMICTL_SET_MY_ADDRESS_CMD:
      my_address[0] = (unsigned char)*(unsigned int*)arg;
      return 0;
    case IPMICTL_GET_MY_ADDRESS_CMD:
      *(unsigned int*)arg = my_address[0];
      return 0;
    case IPMICTL_SET_MY_LUN_CMD:
      my_lun[0] = (unsigned char)(*(unsigned int*)arg & 3);
      return 0;
    case IPMICTL_GET_MY_LUN_CMD:
      *(unsigned int*)arg = my_lun[0];
      return 0;
    case IPMICTL_SET_MY_CHANNEL_ADDRESS_CMD:
    case IPMICTL_GET_MY_CHANNEL_ADDRESS_CMD:
    case IPMICTL_SET_MY_CHANNEL_LUN_CMD:
    case IPMICTL_GET_MY_CHANNEL_LUN_CMD: {
      struct ipmi_channel_lun_address_set* set = arg;
      if (set->channel >= CHANNELS) {
        errno = EINVAL;
        return -1;
      }
      if (request == IPMICTL_SET_MY_CHANNEL_ADDRESS_CMD)
        my_address[set->channel] = set->value;
      else if (request == IPMICTL_GET_MY_CHANNEL_ADDRESS_CMD)
        set->value = my_address[set->channel];
      else if (request == IPMICTL_SET_MY_CHANNEL_LUN_CMD)
        my_lun[set->channel] = set->value & 3;
      else
        set->value = my_lun[set->channel];
      return 0;
    }
    case IPMICTL_SET_TIMING_PARMS_CMD: {
      const struct ipmi_timing_parms* t = arg;
      c->retries = t->retries;
      c->retry_time_ms = t->retry_time_ms;
      return 0;
    }
    case IPMICTL_GET_TIMING_PARMS_CMD: {
      struct ipmi_timing_parms* t = arg;
      t->retries = c->retries;
      t->retry_time_ms = c->retry_time_ms;
      return 0;
    }
    case IPMICTL_GET_MAINTENANCE_MODE_CMD:
      *(int*)arg = maintenance_mode;
      return 0;
    case IPMICTL_SET_MAINTENANCE_MODE_CMD: {
      int mode = *(int*)arg;
      if (mode != IPMI_MAINTENANCE_MODE_AUTO && mode != IPMI_MAINTENANCE_MODE_OFF &&
          mode != IPMI_MAINTENANCE_MODE_ON) {
        errno = EINVAL;
        return -1;
      }
      maintenance_mode = mode;
      return 0;
    }
    case IPMICTL_REGISTER_FOR_CMD:
    case IPMICTL_UNREGISTER_FOR_CMD: {
      const struct ipmi_cmdspec* wanted = arg;
      return register_command(c, wanted->netfn, wanted->cmd, (unsigned int)IPMI_CHAN_ALL,
                              request == IPMICTL_REGISTER_FOR_CMD);
    }
    case IPMICTL_REGISTER_FOR_CMD_CHANS:
    case IPMICTL_UNREGISTER_FOR_CMD_CHANS: {
      const struct ipmi_cmdspec_chans* wanted = arg;
      return register_command(c, (unsigned char)wanted->netfn, (unsigned char)wanted->cmd,
                              wanted->chans,
                              request == IPMICTL_REGISTER_FOR_CMD_CHANS);
    }
    default:
      errno = ENOTTY;
      return -1;
  }
}

static int device_request(int fd, unsigned long request, void* arg) {
  switch (request) {
    case IPMICTL_SEND_COMMAND:
      return send_command(fd, (struct ipmi_req*)arg);
    case IPMICTL_SEND_COMMAND_SETTIME: {
      /* The retry timing only matters for requests the driver passes on to other controllers. */
      struct ipmi_req_settime* s = arg;
      if (s == NULL) {
        errno = EFAULT;
        return -1;
      }
      return send_command(fd, &s->req);
    }
    case IPMICTL_RECEIVE_MSG_TRUNC:
      return receive_message(fd, (struct ipmi_recv*)arg, 1);
    case IPMICTL_RECEIVE_MSG:
      return receive_message(fd, (struct ipmi_recv*)arg, 0);
    case FIONBIO:
    case FIOASYNC:
    case FIOCLEX:
    case FIONCLEX:
      /* The kernel serves these itself for every descriptor, before the driver sees them. */
      REAL(real_ioctl_p, "ioctl", ioctl_fn);
      return real_ioctl_p(fd, request, arg);
    default: {
      if (!is_state_request(request)) {
        errno = ENOTTY; /* what the driver answers to a request it does not know */
        return -1;
      }
      pthread_mutex_lock(&state_lock);
      struct conn* c = find_conn(fd);
      int rc;
      if (c == NULL) {
        errno = EBADF;
        rc = -1;
      } else {
        rc = state_request(c, request, arg);
      }
      int saved = errno;
      pthread_mutex_unlock(&state_lock);
      errno = saved;
      return rc;
    }
  }
}

int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (is_tracked(fd)) return device_request(fd, request, arg);
  REAL(real_ioctl_p, "ioctl", ioctl_fn);
  return real_ioctl_p(fd, request, arg);
}

/* Lets a process (the test support) tell that the library is loaded. */
__attribute__((visibility("default"))) const int kiv_ipmidev_loaded = 1;
