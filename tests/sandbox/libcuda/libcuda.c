/* A stand-in for the CUDA driver library: the entry points the probe calls, answering
 * from a configuration file so tests choose every value.
 *
 * STUB_CUDA_CONFIG names a file of "key = value" lines ('#' starts a comment line):
 *
 *   driver_version = 12020          cuDriverGetVersion (default 12020)
 *   device_count = 1                cuDeviceGetCount (default 0)
 *   result.<function> = <code>      result code of <function> for every call (default 0),
 *                                   e.g. result.cuInit = 100
 *   device.<n>.name = <text>        cuDeviceGetName (default "Stub GPU <n>")
 *   device.<n>.capability = 8.6     cuDeviceComputeCapability (default 8.6)
 *   device.<n>.attr.<number> = <v>  cuDeviceGetAttribute (default 0)
 *   device.<n>.result.<function> = <code>
 *                                   result for that device's calls; cuMemGetInfo counts as
 *                                   the call of the device whose context is current
 *   device.<n>.mem_free = <bytes>   cuMemGetInfo (default 0)
 *   device.<n>.mem_total = <bytes>  cuMemGetInfo (default 0)
 *
 * Without STUB_CUDA_CONFIG, or when the file cannot be read, cuInit fails with
 * CUDA_ERROR_NO_DEVICE (100), like a host whose driver sees no device.
 *
 * When STUB_CUDA_LOG names a file, every call appends one line to it:
 * "<function> <arguments>", e.g. "cuCtxCreate_v2 0" or "cuCtxDetach 0".
 *
 * Built with STUB_CUDA_NO_V2 the library exports only the plain cuCtxCreate and
 * cuMemGetInfo entries, like old drivers. */

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

typedef int CUresult;
typedef int CUdevice;
typedef struct StubContext* CUcontext;

enum { kSuccess = 0, kInvalidValue = 1, kNoDevice = 100, kInvalidContext = 201 };
enum { kMaxEntries = 512, kMaxDevices = 16 };

struct Entry {
  char key[96];
  char value[160];
};

struct StubContext {
  CUdevice device;
};

static struct Entry entries[kMaxEntries];
static int entryCount = -1; /* -1: not loaded yet; 0 with loadFailed: unreadable */
static int loadFailed;
static struct StubContext contexts[kMaxDevices];
static CUcontext current;

static char* trim(char* s) {
  while (*s == ' ' || *s == '\t') ++s;
  size_t n = strlen(s);
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\n' || s[n - 1] == '\r'))
    s[--n] = '\0';
  return s;
}

static void load(void) {
  if (entryCount >= 0) return;
  entryCount = 0;
  const char* path = getenv("STUB_CUDA_CONFIG");
  FILE* f = path ? fopen(path, "r") : NULL;
  if (!f) {
    loadFailed = 1;
    return;
  }
  char line[512];
  while (fgets(line, sizeof line, f) && entryCount < kMaxEntries) {
    char* s = trim(line);
    char* eq = strchr(s, '=');
    if (*s == '#' || !eq) continue;
    *eq = '\0';
    snprintf(entries[entryCount].key, sizeof entries[entryCount].key, "%s", trim(s));
    snprintf(entries[entryCount].value, sizeof entries[entryCount].value, "%s", trim(eq + 1));
    ++entryCount;
  }
  fclose(f);
}

static const char* lookup(const char* key) {
  load();
  /* The last line for a key wins, so a test can append overrides. */
  for (int i = entryCount - 1; i >= 0; --i)
    if (strcmp(entries[i].key, key) == 0) return entries[i].value;
  return NULL;
}

static long long number(const char* key, long long fallback) {
  const char* v = lookup(key);
  return v ? strtoll(v, NULL, 10) : fallback;
}

static void trace(const char* fmt, ...) {
  const char* path = getenv("STUB_CUDA_LOG");
  if (!path) return;
  FILE* f = fopen(path, "a");
  if (!f) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(f, fmt, ap);
  va_end(ap);
  fputc('\n', f);
  fclose(f);
}

/* The configured result of `function`, for `device` when it is >= 0. */
static CUresult result(const char* function, CUdevice device) {
  char key[128];
  if (device >= 0) {
    snprintf(key, sizeof key, "device.%d.result.%s", device, function);
    if (lookup(key)) return (CUresult)number(key, 0);
  }
  snprintf(key, sizeof key, "result.%s", function);
  return (CUresult)number(key, kSuccess);
}

static long long deviceNumber(CUdevice device, const char* member, long long fallback) {
  char key[128];
  snprintf(key, sizeof key, "device.%d.%s", device, member);
  return number(key, fallback);
}

static int validDevice(CUdevice device) {
  return device >= 0 && device < kMaxDevices && device < number("device_count", 0);
}

EXPORT CUresult cuInit(unsigned int flags) {
  trace("cuInit %u", flags);
  load();
  if (loadFailed) return kNoDevice;
  return result("cuInit", -1);
}

EXPORT CUresult cuDriverGetVersion(int* version) {
  trace("cuDriverGetVersion");
  CUresult r = result("cuDriverGetVersion", -1);
  if (r == kSuccess) *version = (int)number("driver_version", 12020);
  return r;
}

EXPORT CUresult cuDeviceGetCount(int* count) {
  trace("cuDeviceGetCount");
  CUresult r = result("cuDeviceGetCount", -1);
  if (r == kSuccess) *count = (int)number("device_count", 0);
  return r;
}

EXPORT CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  trace("cuDeviceGet %d", ordinal);
  CUresult r = result("cuDeviceGet", ordinal);
  if (r != kSuccess) return r;
  if (!validDevice(ordinal)) return 101; /* CUDA_ERROR_INVALID_DEVICE */
  *device = ordinal;
  return kSuccess;
}

EXPORT CUresult cuDeviceGetName(char* name, int length, CUdevice device) {
  trace("cuDeviceGetName %d %d", length, device);
  CUresult r = result("cuDeviceGetName", device);
  if (r != kSuccess) return r;
  char key[64];
  snprintf(key, sizeof key, "device.%d.name", device);
  const char* v = lookup(key);
  if (v)
    snprintf(name, (size_t)length, "%s", v);
  else
    snprintf(name, (size_t)length, "Stub GPU %d", device);
  return kSuccess;
}

EXPORT CUresult cuDeviceComputeCapability(int* major, int* minor, CUdevice device) {
  trace("cuDeviceComputeCapability %d", device);
  CUresult r = result("cuDeviceComputeCapability", device);
  if (r != kSuccess) return r;
  char key[64];
  snprintf(key, sizeof key, "device.%d.capability", device);
  const char* v = lookup(key);
  *major = 8;
  *minor = 6;
  if (v && sscanf(v, "%d.%d", major, minor) != 2) return kInvalidValue;
  return kSuccess;
}

EXPORT CUresult cuDeviceGetAttribute(int* value, int attribute, CUdevice device) {
  trace("cuDeviceGetAttribute %d %d", attribute, device);
  CUresult r = result("cuDeviceGetAttribute", device);
  if (r != kSuccess) return r;
  char member[32];
  snprintf(member, sizeof member, "attr.%d", attribute);
  *value = (int)deviceNumber(device, member, 0);
  return kSuccess;
}

static CUresult createContext(const char* function, CUcontext* context, unsigned int flags,
                              CUdevice device) {
  trace("%s %u %d", function, flags, device);
  CUresult r = result("cuCtxCreate", device);
  if (r != kSuccess) return r;
  if (!validDevice(device)) return 101;
  contexts[device].device = device;
  *context = &contexts[device];
  current = *context;
  return kSuccess;
}

static CUresult memoryInfo(const char* function, size_t* freeBytes, size_t* totalBytes) {
  trace("%s", function);
  if (!current) return kInvalidContext;
  CUresult r = result("cuMemGetInfo", current->device);
  if (r != kSuccess) return r;
  *freeBytes = (size_t)deviceNumber(current->device, "mem_free", 0);
  *totalBytes = (size_t)deviceNumber(current->device, "mem_total", 0);
  return kSuccess;
}

EXPORT CUresult cuCtxCreate(CUcontext* context, unsigned int flags, CUdevice device) {
  return createContext("cuCtxCreate", context, flags, device);
}

EXPORT CUresult cuMemGetInfo(size_t* freeBytes, size_t* totalBytes) {
  return memoryInfo("cuMemGetInfo", freeBytes, totalBytes);
}

#ifndef STUB_CUDA_NO_V2
EXPORT CUresult cuCtxCreate_v2(CUcontext* context, unsigned int flags, CUdevice device) {
  return createContext("cuCtxCreate_v2", context, flags, device);
}

EXPORT CUresult cuMemGetInfo_v2(size_t* freeBytes, size_t* totalBytes) {
  return memoryInfo("cuMemGetInfo_v2", freeBytes, totalBytes);
}
#endif

EXPORT CUresult cuCtxDetach(CUcontext context) {
  trace("cuCtxDetach %d", context ? context->device : -1);
  if (!context) return kInvalidContext;
  CUresult r = result("cuCtxDetach", context->device);
  if (r != kSuccess) return r;
  if (current == context) current = NULL;
  return kSuccess;
}

EXPORT CUresult cuGetErrorString(CUresult code, const char** text) {
  static const struct {
    CUresult code;
    const char* text;
  } known[] = {
      {0, "no error"},
      {1, "invalid argument"},
      {2, "out of memory"},
      {3, "initialization error"},
      {100, "no CUDA-capable device is detected"},
      {101, "invalid device ordinal"},
      {201, "invalid device context"},
      {999, "unknown error"},
  };
  for (size_t i = 0; i < sizeof known / sizeof known[0]; ++i) {
    if (known[i].code == code) {
      *text = known[i].text;
      return kSuccess;
    }
  }
  *text = NULL;
  return kInvalidValue;
}
