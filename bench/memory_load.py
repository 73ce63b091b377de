#!/usr/bin/env python3
"""Memory and speed of the store at size, against the real service.

Prints each figure beside what it is held against, from one run:
  - load: the first request's time and MB/s vs the JSON reader's decode MB/s
    (data_file_bench on the same file),
  - a list page at RECORDS records vs at SMALL records,
  - one creation and one update in the middle at RECORDS records,
  - idle RSS after the load vs the data file,
  - a ROWS-row CSV import into an empty store: time, peak RSS vs the data
    file it made, idle RSS afterwards vs that file; the same upload again
    (all duplicates): time and peak vs the file;
  - the 100,000-row workbook of bench/xlsx_bench imported into an empty
    store vs liborcus loading it into its document model (the program
    ORCUS_LOAD names; memory_load.sh builds it), best of a few turns each.
Usage: memory_load.py BUILD_DIR   (settings: RECORDS, SMALL, ROWS, WORKBOOK=0)
"""
import http.client
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MB = 1e6
MIB = 1024 * 1024


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class Service:
    def __init__(self, binary, workdir):
        self.port = free_port()
        self.proc = subprocess.Popen([binary, "--listen", "127.0.0.1:%d" % self.port], cwd=workdir,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.time() > deadline or self.proc.poll() is not None:
                    raise RuntimeError("the service did not start")
                time.sleep(0.05)

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        start = time.perf_counter()
        conn.request(method, path, body=body, headers=headers or {})
        reply = conn.getresponse()
        data = reply.read()
        elapsed = time.perf_counter() - start
        conn.close()
        if reply.status >= 300:
            raise RuntimeError("%s %s: %d %s" % (method, path, reply.status, data[:200]))
        return elapsed, data

    def kib(self, key):
        return status_kib(self.proc.pid, key)

    def cpu_seconds(self):
        # utime + stime: on a shared, loaded machine a steadier figure than
        # the time on the clock.
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def reset_peak(self):
        with open("/proc/%d/clear_refs" % self.proc.pid, "w") as f:
            f.write("5")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(30)


def upload(service, path, filename="rows.csv"):
    boundary = "memoryloadboundary7d1f"
    with open(path, "rb") as f:
        content = f.read()
    body = (b"--" + boundary.encode() + b"\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
            filename.encode() + b"\"\r\n"
            b"Content-Type: text/csv\r\n\r\n" + content + b"\r\n--" + boundary.encode() + b"--\r\n")
    del content
    return service.request("POST", "/api/customers/import", body,
                           {"Content-Type": "multipart/form-data; boundary=" + boundary})


def list_page_ms(service, records):
    page = max(1, records // 20)
    times = [service.request("GET", "/api/customers?page=%d&pageSize=10" % page)[0] for _ in range(30)]
    return statistics.median(times) * 1000


def decode_rate(build, data_file):
    out = subprocess.run([os.path.join(build, "bench", "data_file_bench"), "--benchmark_format=json",
                          "--benchmark_min_time=1", "--benchmark_filter=BM_DecodeDataFile"],
                         env=dict(os.environ, CS_BENCH_DATA_FILE=data_file),
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)["benchmarks"][0]["bytes_per_second"] / MB


def store_dir(work, name, records):
    run = os.path.join(work, name)
    os.makedirs(os.path.join(run, "data"))
    if records:
        subprocess.run([sys.executable, os.path.join(ROOT, "bench", "gen_data.py"), str(records),
                        os.path.join(run, "data", "customers.json")], check=True)
    return run


def workbook_anchor(build, binary, work):
    book = os.path.join(work, "book.xlsx")
    subprocess.run([os.path.join(build, "bench", "xlsx_bench"), "--write", book], check=True)
    orcus = os.environ.get("ORCUS_LOAD")
    # The two take turns, so that a change in the machine's load hits both
    # alike; the best turn of each counts.
    imports, import_cpus, loads, load_cpus = [], [], [], []
    for turn in range(3):
        run = store_dir(work, "workbook%d" % turn, 0)
        service = Service(binary, run)
        service.request("GET", "/api/customers?pageSize=1")
        cpu = service.cpu_seconds()
        took, reply = upload(service, book, "rows.xlsx")
        import_cpus.append(service.cpu_seconds() - cpu)
        service.stop()
        shutil.rmtree(run)
        imports.append(took)
        if orcus:
            out = subprocess.run([orcus, book], check=True, capture_output=True, text=True).stdout.split()
            loads.append(float(out[0]))
            load_cpus.append(float(out[1]))
    best = min(imports)
    print("workbook import, 100000 rows (%.1f MB .xlsx): %.2f s (service CPU %.2f s); %s"
          % (os.path.getsize(book) / MB, best, min(import_cpus), reply.decode().strip()))
    if loads:
        print("  liborcus loading the same workbook into its document: %.2f s (CPU %.2f s): "
              "ratio import/liborcus %.2f, by CPU %.2f (target < 1)"
              % (min(loads), min(load_cpus), best / min(loads), min(import_cpus) / min(load_cpus)))
    else:
        print("  liborcus anchor left out (ORCUS_LOAD not set; run bench/memory_load.sh)")


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    binary = os.path.join(build, "customer-service")
    records = int(os.environ.get("RECORDS", "1000000"))
    small = int(os.environ.get("SMALL", "10000"))
    rows = int(os.environ.get("ROWS", "200000"))
    work = tempfile.mkdtemp(prefix="memory_load.")
    try:
        # The small store: the list page it is held against.
        run = store_dir(work, "small", small)
        service = Service(binary, run)
        service.request("GET", "/api/customers?pageSize=1")
        small_page = list_page_ms(service, small)
        service.stop()

        # The large store: load, list, change, idle memory.
        run = store_dir(work, "large", records)
        data_file = os.path.join(run, "data", "customers.json")
        size = os.path.getsize(data_file)
        decode = decode_rate(build, data_file)
        service = Service(binary, run)
        first, _ = service.request("GET", "/api/customers?pageSize=1")
        page = list_page_ms(service, records)
        middle = "%032x" % (0x4000_0000_0000_4000_8000_0000_0000_0000 + records // 2)
        create, _ = service.request("POST", "/api/customers", b'{"customerName":"memory bench"}',
                                    {"Content-Type": "application/json"})
        update, _ = service.request("PUT", "/api/customers/" + middle, b'{"statusProgress":"Done"}',
                                    {"Content-Type": "application/json"})
        time.sleep(1)
        idle = service.kib("VmRSS") * 1024
        peak = service.kib("VmHWM") * 1024
        service.stop()
        shutil.rmtree(run)
        print("load %d records (%.0f MB): first request %.2f s, %.0f MB/s vs JSON reader %.0f MB/s: ratio %.2f (target >= 0.5)"
              % (records, size / MB, first, size / MB / first, decode, size / MB / first / decode))
        print("list page: %.2f ms at %d records vs %.2f ms at %d records: ratio %.2f (target about 1)"
              % (page, records, small_page, small, page / small_page))
        print("creation %.3f s, update in the middle %.3f s at %d records" % (create, update, records))
        print("idle RSS after load and two changes %.0f MiB vs data file %.0f MiB: ratio %.2f; peak RSS %.0f MiB"
              % (idle / MIB, size / MIB, idle / size, peak / MIB))

        # The import into an empty store, then again (all duplicates).
        csv = os.path.join(work, "rows.csv")
        subprocess.run([sys.executable, os.path.join(ROOT, "bench", "gen_data.py"), str(rows), csv, "--csv"], check=True)
        run = store_dir(work, "import", 0)
        data_file = os.path.join(run, "data", "customers.json")
        service = Service(binary, run)
        service.request("GET", "/api/customers?pageSize=1")
        before = service.kib("VmRSS") * 1024
        service.reset_peak()
        cpu = service.cpu_seconds()
        took, reply = upload(service, csv)
        cpu = service.cpu_seconds() - cpu
        peak = service.kib("VmHWM") * 1024
        size = os.path.getsize(data_file)
        time.sleep(1)
        idle = service.kib("VmRSS") * 1024
        service.reset_peak()
        cpu2 = service.cpu_seconds()
        again, reply2 = upload(service, csv)
        cpu2 = service.cpu_seconds() - cpu2
        peak2 = service.kib("VmHWM") * 1024
        service.stop()
        print("import %d rows (%.0f MB CSV) into an empty store: %.2f s (service CPU %.2f s); %s"
              % (rows, os.path.getsize(csv) / MB, took, cpu, reply.decode().strip()))
        print("  peak RSS %.0f MiB (%.0f MiB before) vs data file %.0f MiB: ratio %.2f (target <= 2.5)"
              % (peak / MIB, before / MIB, size / MIB, peak / size))
        print("  idle RSS afterwards %.0f MiB vs data file %.0f MiB: ratio %.2f (target <= 1.5)"
              % (idle / MIB, size / MIB, idle / size))
        print("repeat import: %.2f s (service CPU %.2f s); %s" % (again, cpu2, reply2.decode().strip()))
        print("  peak RSS %.0f MiB vs data file %.0f MiB: ratio %.2f (target <= 2.5)"
              % (peak2 / MIB, size / MIB, peak2 / size))

        if os.environ.get("WORKBOOK", "1") != "0":
            workbook_anchor(build, binary, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
