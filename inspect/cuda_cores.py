"""Describes every CUDA device of this node as one JSON array on standard output.

Each device object carries what the CUDA driver library reports about the device
(compute capability, multiprocessors, clocks, memory) together with figures derived
from it and a copy of the host's system facts. Diagnostics go to standard error, so
standard output holds the JSON document and nothing else.

Python 3.7 or later, standard library only. No arguments, no input.
"""

import ctypes
import json
import re
import subprocess
import sys
import warnings

CUDA_SUCCESS = 0
CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT = 16
CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_MULTIPROCESSOR = 39
CU_DEVICE_ATTRIBUTE_CLOCK_RATE = 13
CU_DEVICE_ATTRIBUTE_MEMORY_CLOCK_RATE = 36

# Cores per multiprocessor, by compute capability.
SEMVER_TO_CORES = {
    (1, 0): 8,
    (1, 1): 8,
    (1, 2): 8,
    (1, 3): 8,
    (2, 0): 32,
    (2, 1): 48,
    (3, 0): 192,
    (3, 2): 192,
    (3, 5): 192,
    (3, 7): 192,
    (5, 0): 128,
    (5, 2): 128,
    (5, 3): 128,
    (6, 0): 64,
    (6, 1): 128,
    (6, 2): 128,
    (7, 0): 64,
    (7, 2): 64,
    (7, 5): 64,
    (8, 0): 64,
    (8, 6): 64,
    (8, 7): 64,
    (8, 9): 128,
    (9, 0): 128,
    (10, 0): 128,
    (10, 3): 128,
    (12, 0): 128,
    (12, 1): 128,
}

# Architecture name, by compute capability.
SEMVER_TO_ARCH = {
    (1, 0): "tesla",
    (1, 1): "tesla",
    (1, 2): "tesla",
    (1, 3): "tesla",
    (2, 0): "fermi",
    (2, 1): "fermi",
    (3, 0): "kepler",
    (3, 2): "kepler",
    (3, 5): "kepler",
    (3, 7): "kepler",
    (5, 0): "maxwell",
    (5, 2): "maxwell",
    (5, 3): "maxwell",
    (6, 0): "pascal",
    (6, 1): "pascal",
    (6, 2): "pascal",
    (7, 0): "volta",
    (7, 2): "volta",
    (7, 5): "turing",
    (8, 0): "ampere",
    (8, 6): "ampere",
    (8, 7): "ada_lovelace",
    (8, 9): "ampere",
    (9, 0): "hopper",
    (10, 0): "blackwell",
    (10, 3): "blackwell",
    (12, 0): "blackwell",
    (12, 1): "blackwell",
}

# Memory bus width in bits, by architecture.
MEMORY_BUS_WIDTH = {
    "tesla": 384,
    "fermi": 384,
    "kepler": 384,
    "maxwell": 384,
    "pascal": 384,
    "volta": 3072,
    "turing": 4096,
    "ampere": 6144,
    "ada_lovelace": 5120,
    "hopper": 5120,
    "blackwell": 8192,
}

# Transfers per memory clock, by architecture.
DATA_RATE = {
    "tesla": 2,
    "fermi": 2,
    "kepler": 2,
    "maxwell": 2,
    "pascal": 2,
    "volta": 2,
    "turing": 2,
    "ampere": 2,
    "ada_lovelace": 2,
    "hopper": 2,
    "blackwell": 2,
}

LIBRARY_NAMES = ("libcuda.so", "libcuda.dylib", "cuda.dll")


def diagnostic(line):
    print(line, file=sys.stderr)


def load_cuda():
    for name in LIBRARY_NAMES:
        try:
            return ctypes.CDLL(name)
        except OSError:
            continue
    raise ImportError("Could not load any of: " + ", ".join(LIBRARY_NAMES))


cuda = load_cuda()


def error_text(result):
    text = ctypes.c_char_p()
    cuda.cuGetErrorString(result, ctypes.byref(text))
    if text.value is None:
        return "unknown error"
    return text.value.decode("utf-8", "replace")


def failure_message(name, result):
    return "%s failed with error code %d: %s" % (name, result, error_text(result))


def cuda_api_call(name, func):
    """Raises when the call does not return CUDA_SUCCESS."""

    def wrapper(*args):
        result = func(*args)
        if result != CUDA_SUCCESS:
            raise RuntimeError(failure_message(name, result))
        return result

    wrapper.__name__ = name
    return wrapper


def cuda_api_call_warn(name, func):
    """Warns on standard error when the call does not return CUDA_SUCCESS."""

    def wrapper(*args):
        result = func(*args)
        if result != CUDA_SUCCESS:
            warnings.warn("Warning: " + failure_message(name, result))
        return result

    wrapper.__name__ = name
    return wrapper


def entry(*names):
    """The first of `names` that the library exports."""
    for name in names[:-1]:
        if hasattr(cuda, name):
            return getattr(cuda, name)
    return getattr(cuda, names[-1])


cuInit = cuda_api_call("cuInit", cuda.cuInit)
cuDriverGetVersion = cuda_api_call("cuDriverGetVersion", cuda.cuDriverGetVersion)
cuDeviceGetCount = cuda_api_call("cuDeviceGetCount", cuda.cuDeviceGetCount)
cuDeviceGet = cuda_api_call("cuDeviceGet", cuda.cuDeviceGet)
cuDeviceGetName = cuda_api_call("cuDeviceGetName", cuda.cuDeviceGetName)
cuDeviceComputeCapability = cuda_api_call(
    "cuDeviceComputeCapability", cuda.cuDeviceComputeCapability)
cuDeviceGetAttribute = cuda_api_call("cuDeviceGetAttribute", cuda.cuDeviceGetAttribute)
cuCtxDetach = cuda_api_call("cuCtxDetach", cuda.cuCtxDetach)
cuCtxCreate = cuda_api_call_warn("cuCtxCreate", entry("cuCtxCreate_v2", "cuCtxCreate"))
cuMemGetInfo = cuda_api_call_warn("cuMemGetInfo", entry("cuMemGetInfo_v2", "cuMemGetInfo"))


def get_gpu_info_from_nvidia_smi():
    output = subprocess.check_output(["nvidia-smi", "--list-gpus"]).decode("utf-8")
    gpus = []
    for line in output.split("\n"):
        match = re.match(r"GPU (\d+): (.*) \(UUID: (.*)\)", line)
        if match:
            gpus.append({
                "id": int(match.group(1)),
                "name": match.group(2),
                "uuid": match.group(3).replace("GPU-", ""),
            })
    return gpus


def get_pcie_info(index):
    """(generation, width) of the device's widest PCIe link, or (None, None)."""
    try:
        result = subprocess.run(
            ["nvidia-smi", "--query-gpu=pcie.link.gen.max,pcie.link.width.max",
             "--format=csv,noheader"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if result.returncode != 0:
            return None, None
        lines = result.stdout.decode("utf-8").strip().split("\n")
        if index >= len(lines):
            return None, None
        parts = lines[index].split(", ")
        return int(parts[0]), int(parts[1])
    except Exception:
        return None, None


def get_ubuntu_version():
    try:
        result = subprocess.run(["lsb_release", "-r"], stdout=subprocess.PIPE)
    except FileNotFoundError:
        # Minimal installs have no lsb_release; that is no reason to lose the report.
        return 0
    if result.returncode != 0:
        return 0
    return result.stdout.decode("utf-8").strip().split("\t")[-1]


def get_cpu_cores():
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            return cpuinfo.read().count("processor")
    except Exception as e:
        diagnostic("Error getting CPU cores: " + str(e))
        return 0


def get_total_cpu_cores():
    """None when lscpu prints no "CPU(s):" line."""
    try:
        output = subprocess.check_output(["lscpu"]).decode("utf-8")
        for line in output.split("\n"):
            if "CPU(s):" in line:
                return int(line.split()[1])
        return None
    except Exception as e:
        diagnostic("Error getting total CPU cores: " + str(e))
        return 0


def get_used_cpu_cores():
    try:
        output = subprocess.check_output(["top", "-bn1"]).decode("utf-8")
        lines = [line for line in output.split("\n") if "Cpu(s)" in line]
        if not lines:
            raise ValueError("no Cpu(s) line in the output of top")
        line = lines[0]
        match = re.search(r"(\d+\.\d+) id", line)
        if not match:
            diagnostic("Error parsing CPU usage")
            return 0
        idle = float(match.group(1))
        return round(((100.0 - idle) / 100) * get_total_cpu_cores())
    except Exception as e:
        diagnostic("Error getting used CPU cores: " + str(e))
        return 0


def get_ram_info():
    try:
        output = subprocess.check_output(["free", "-m"]).decode("utf-8")
        words = output.split("\n")[1].split()
        return {
            "total_ram_mb": int(words[1]),
            "used_ram_mb": int(words[2]),
            "free_ram_mb": int(words[3]),
        }
    except Exception as e:
        diagnostic("Error getting RAM info: " + str(e))
        return {"total_ram_mb": 0, "used_ram_mb": 0, "free_ram_mb": 0}


def get_system_disk_info():
    try:
        result = subprocess.run(["df", "-h", "/"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        if result.returncode != 0:
            return {}
        lines = result.stdout.decode("utf-8").strip().split("\n")
        if len(lines) < 2:
            return {}
        return dict(zip(lines[0].split(), lines[1].split()))
    except Exception as e:
        diagnostic("Error while getting system disk info: " + str(e))
        return {}


def get_all_disk_info():
    try:
        result = subprocess.run(["df", "-h"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        if result.returncode != 0:
            return []
        disks = []
        for line in result.stdout.decode("utf-8").strip().split("\n")[1:]:
            words = line.split()
            disks.append({
                "filesystem": words[0],
                "size": words[1],
                "used": words[2],
                "avail": words[3],
                "use_percentage": words[4],
                "mounted_on": words[5],
            })
        return disks
    except Exception as e:
        diagnostic("Error while getting disk info: " + str(e))
        return []


def get_bandwidth(mem_clock_khz, bus_width, data_rate):
    """GB/s from the memory clock in kHz."""
    return ((mem_clock_khz / 1000000) * bus_width * data_rate) / 8


def calculate_tflops(cuda_cores, gpu_clock_mhz):
    return (cuda_cores * (gpu_clock_mhz / 1000.0) * 2) / 1000.0


def get_attribute(attribute, device):
    value = ctypes.c_int()
    cuDeviceGetAttribute(ctypes.byref(value), attribute, device)
    return value.value


def describe_device(ordinal, cuda_version, driver_versions):
    pcie_gen, pcie_width = get_pcie_info(ordinal)
    driver_version = driver_versions[ordinal].strip()

    report = {
        "id": ordinal,
        "cuda_version": cuda_version,
        "driver_version": driver_version,
        "pcie_link_gen_max": pcie_gen,
        "pcie_link_width_max": pcie_width,
    }
    report["ubuntu_version"] = get_ubuntu_version()
    report["cpu_cores"] = get_cpu_cores()
    report["used_cores"] = get_used_cpu_cores()
    report["ram_info"] = get_ram_info()
    report["system_disk"] = get_system_disk_info()
    report["all_disk_info"] = get_all_disk_info()

    device = ctypes.c_int()
    cuDeviceGet(ctypes.byref(device), ordinal)
    device = device.value

    name = ctypes.create_string_buffer(b" " * 100, 100)
    cuDeviceGetName(name, 100, device)
    report["name"] = name.raw.split(b"\0", 1)[0].decode("utf-8")

    major, minor = ctypes.c_int(), ctypes.c_int()
    cuDeviceComputeCapability(ctypes.byref(major), ctypes.byref(minor), device)
    capability = (major.value, minor.value)
    report["compute_capability"] = [capability[0], capability[1]]

    cores = get_attribute(CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, device)
    report["cores"] = cores
    report["concurrent_threads"] = cores * get_attribute(
        CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_MULTIPROCESSOR, device)
    gpu_clock_mhz = get_attribute(CU_DEVICE_ATTRIBUTE_CLOCK_RATE, device) / 1000.0
    report["gpu_clock_mhz"] = gpu_clock_mhz
    report["mem_clock_mhz"] = get_attribute(CU_DEVICE_ATTRIBUTE_MEMORY_CLOCK_RATE, device) / 1000.0

    # A capability newer than the tables keeps the device in the report; only the
    # figures that need the tables are left empty.
    architecture = SEMVER_TO_ARCH.get(capability)
    if architecture is None:
        report["memory_bus_width"] = None
        report["mem_bandwidth_gb_per_s"] = None
    else:
        bus_width = MEMORY_BUS_WIDTH[architecture]
        report["memory_bus_width"] = bus_width
        mem_clock_khz = get_attribute(CU_DEVICE_ATTRIBUTE_MEMORY_CLOCK_RATE, device)
        report["mem_bandwidth_gb_per_s"] = get_bandwidth(
            mem_clock_khz, bus_width, DATA_RATE[architecture])

    context = ctypes.c_void_p()
    if cuCtxCreate(ctypes.byref(context), 0, device) == CUDA_SUCCESS:
        free_bytes, total_bytes = ctypes.c_size_t(0), ctypes.c_size_t(0)
        if cuMemGetInfo(ctypes.byref(free_bytes), ctypes.byref(total_bytes)) != CUDA_SUCCESS:
            free_bytes.value, total_bytes.value = 0, 0
        report["total_mem_mb"] = total_bytes.value / 1048576
        report["free_mem_mb"] = free_bytes.value / 1048576
        report["architecture"] = architecture
        if architecture is None:
            report["cuda_cores"] = None
        else:
            report["cuda_cores"] = cores * SEMVER_TO_CORES[capability]
        report["uuid"] = ""
        if report["cuda_cores"] is None:
            report["tflops"] = None
        else:
            report["tflops"] = calculate_tflops(report["cuda_cores"], gpu_clock_mhz)
        cuCtxDetach(context)
    return report


def get_cuda_device_specs():
    cuInit(0)
    version = ctypes.c_int()
    cuDriverGetVersion(ctypes.byref(version))
    cuda_version = "%d.%d" % (version.value // 1000, (version.value % 1000) // 10)

    driver_versions = subprocess.check_output(
        ["nvidia-smi", "--query-gpu=driver_version", "--format=csv,noheader"]
    ).decode("utf-8").strip().split("\n")

    count = ctypes.c_int()
    cuDeviceGetCount(ctypes.byref(count))
    return [describe_device(i, cuda_version, driver_versions) for i in range(count.value)]


def merge_gpu_info(devices, gpus):
    """Takes id, name and uuid from the matching nvidia-smi list entry; the last match wins."""
    for device in devices:
        for gpu in gpus:
            if device["id"] == gpu["id"] or ("uuid" in device and device["uuid"] == gpu["uuid"]):
                device["id"] = gpu["id"]
                device["name"] = gpu["name"]
                device["uuid"] = gpu["uuid"]
    return devices


def main():
    gpus = get_gpu_info_from_nvidia_smi()
    devices = get_cuda_device_specs()
    print(json.dumps(merge_gpu_info(devices, gpus), indent=2))


if __name__ == "__main__":
    main()
