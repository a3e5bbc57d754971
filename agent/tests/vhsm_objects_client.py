#!/usr/bin/env python3
"""A client of the management interface's system and file-system objects
for the agent's tests: SOAP envelopes over HTTPS (http.client), answers
read with xml.etree, on a session that the test has logged in.

    vhsm_objects_client.py PORT CAFILE SESSION NUMBER KEY FS BASE VUDMIGFS
    vhsm_objects_client.py PORT CAFILE SESSION NUMBER KEY --server
    vhsm_objects_client.py PORT CAFILE SESSION NUMBER KEY --texts FS

FS is a mounted file system not yet managed, BASE the directory where the
automigration stand-in waits for its go file, VUDMIGFS the administration
command; --server reads the storage server's policy and connection; --texts
reads the scout's locations of a progress record it writes into FS.  Prints one line per step, "step: value"; the test compares."""
import os
import struct
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
from vhsm_client import ENC, Client, child  # noqa: E402


def result(r, name="result"):
    """The text of an answer's child, or the fault for a step that failed."""
    if "fault" in r:
        return "fault " + r["fault"]
    return child(r["answer"], name).text


def records(result):
    """The record of a "response" child as (name, text) pairs in order."""
    resp = child(result["answer"], "response")
    return [(c.tag, c.text or "") for c in resp]


def ids(result):
    vec = child(result["answer"], "HsmFileSystemIdVector")
    return vec, [int(i.text) for i in vec]


def file_config(fs):
    d = {"HThreshold": "90", "Lthreshold": "80", "Pmpercentage": "-1", "Agefactor": "1",
         "SIzefactor": "1", "STubsize": "-1", "Quota": "-1", "Maxcandidates": "100",
         "SErver": "", "SPPreferrednode": "0", "SPOwnernode": "0"}
    for e in ET.parse(fs + "/.Tarnwell/hsmfsconfig.xml").getroot().iter():
        if e.tag in d:
            d[e.tag] = (e.text or "").strip()
    return d


NAMES = {"ServerName": "SErver", "HighThreshold": "HThreshold", "LowThreshold": "Lthreshold",
         "PreMigratePercent": "Pmpercentage", "AgeFactor": "Agefactor",
         "SizeFactor": "SIzefactor", "StubSize": "STubsize", "Quota": "Quota",
         "MaxCandidates": "Maxcandidates", "SpPreferredNode": "SPPreferrednode",
         "SpOwnerNode": "SPOwnernode"}


def lib_config(pairs):
    out = {}
    for name, text in pairs:
        if name in NAMES:
            out[NAMES[name]] = text if text or name not in ("SpPreferredNode", "SpOwnerNode") \
                else "0"
    return out


def query(vudmigfs, fs):
    out = subprocess.run([vudmigfs, "query", fs], capture_output=True, text=True).stdout
    for line in out.splitlines():
        at = line.find(fs + ": ")
        if at >= 0:
            return line[at + len(fs) + 2:].strip()
    return out.strip()


def wait(cond, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def server(c):
    """The policy and connection the agent reads from the storage server."""
    sysid = int(c.call("new-HsmSystem")["answer"][0].text)
    sid = "<HsmSystemObjectId>%d</HsmSystemObjectId>" % sysid
    p = child(c.call("HsmSystem-getZimPolicy", sid)["answer"], "response")
    print("policy:", p.findtext("DomainName"), p.findtext("PolicySetName"),
          p.findtext("DfltMCName"), p.findtext("DfltMCNum"))
    vec = child(p, "MgmtVector")
    print("classes:", vec.get("{%s}arrayType" % ENC),
          " ".join("%s:%s" % (m.findtext("mcName"), m.findtext("mcNum")) for m in vec))
    big = vec[1]
    print("copy groups:", big.findtext("bcgNum"), big.findtext("bcgFrequency"),
          big.findtext("acgNum"), big.findtext("acgRetainVers"), big.findtext("migReqBackup"))
    r = child(c.call("HsmSystem-getZimServerConnection", sid)["answer"], "response")
    print("connection:", r.findtext("TcpServerAddr"), r.findtext("TcpPortNum"),
          r.findtext("ServQueueName") or "", bool(r.findtext("ServerVersion")))
    return 0


def texts(c, fs):
    """Names of the file system, in UTF-8 and with a control character, as
    the scout's progress record holds them and the agent answers them."""
    sysid = int(c.call("new-HsmSystem")["answer"][0].text)
    sid = "<HsmSystemObjectId>%d</HsmSystemObjectId>" % sysid
    r = c.call("new-HsmFileSystem2", sid + "<MountPoint>%s</MountPoint>" % fs)
    fid = "<HsmFileSystemObjectId>%d</HsmFileSystemObjectId>" % int(r["answer"][0].text)
    print("add:", result(c.call("HsmFileSystem-addHsm", fid)))
    start = (fs + "/caf\u00e9/\u65e5\u672c").encode()
    current = fs + "/dir\x01name\x1f/tab\tend"

    def progress(start, current):
        record = struct.pack("=5i4096s4096s9q3i", 0, 0, 0, 0, 1, start, current,
                             *([0] * 9), 0, 0, 0)
        with open(fs + "/.Tarnwell/progress.scout", "wb") as f:
            f.write(record)
        return child(c.call("HsmFileSystem-getScoutProgress", fid)["answer"], "response")

    p = progress(start, fs.encode())
    got = (p.findtext("ScanStartLocation") or "").encode()
    print("start location:", got[len(fs):].decode("utf-8", "replace"), got == start)
    p = progress(fs.encode(), current.encode())
    print("current location:", (p.findtext("ScanCurrentLocation") or "")[len(fs):]
          .encode("unicode_escape").decode())
    return 0


def main():
    port, cafile = int(sys.argv[1]), sys.argv[2]
    session, number, key = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    c = Client(port, cafile, session, number, key)
    if sys.argv[6] == "--server":
        return server(c)
    if sys.argv[6] == "--texts":
        return texts(c, sys.argv[7])
    fs, base, vudmigfs = sys.argv[6], sys.argv[7], sys.argv[8]

    sysid = int(c.call("new-HsmSystem")["answer"][0].text)
    sid = "<HsmSystemObjectId>%d</HsmSystemObjectId>" % sysid
    vec, before = ids(c.call("HsmSystem-getMfsVector", sid))
    print("managed before:", len(before), vec.get("{%s}arrayType" % ENC))
    r = c.call("new-HsmFileSystem2", sid + "<MountPoint>%s</MountPoint>" % fs)
    fsid = int(r["answer"][0].text)
    fid = "<HsmFileSystemObjectId>%d</HsmFileSystemObjectId>" % fsid
    print("add:", result(c.call("HsmFileSystem-addHsm", fid)))
    vec, after = ids(c.call("HsmSystem-getMfsVector", sid))
    print("managed after:", len(after), vec.get("{%s}arrayType" % ENC),
          vec.get("{%s}offset" % ENC))
    mp = c.call("HsmFileSystem-getMountPoint",
                "<HsmFileSystemObjectId>%d</HsmFileSystemObjectId>" % after[0])
    print("listed is fs:", child(mp["answer"], "MountPoint").text == fs)
    print("managed:", result(c.call("HsmSystem-hasFileSystemManaged", sid)))

    # The configuration is the file's; a set changes the file.
    got = records(c.call("HsmFileSystem-getMfsConfiguration", fid))
    print("config names:", " ".join(n for n, _ in got))
    print("config equals file:", lib_config(got) == file_config(fs))
    new = ("<new-HsmMfsConfiguration><ServerName>SRV1</ServerName>"
           "<HighThreshold>70</HighThreshold><LowThreshold>40</LowThreshold>"
           "<PreMigratePercent>5</PreMigratePercent><AgeFactor>3</AgeFactor>"
           "<SizeFactor>4</SizeFactor><StubSize>8192</StubSize><Quota>1000</Quota>"
           "<MaxCandidates>250</MaxCandidates><SpPreferredNode>1</SpPreferredNode>"
           "<SpMigratable>true</SpMigratable></new-HsmMfsConfiguration>")
    r = c.call("HsmFileSystem-setMfsConfiguration", fid + new)
    print("set:", result(r))
    d = file_config(fs)
    print("file:", d["HThreshold"], d["Lthreshold"], d["Pmpercentage"], d["Agefactor"],
          d["SIzefactor"], d["STubsize"], d["Quota"], d["Maxcandidates"], d["SErver"],
          d["SPPreferrednode"], d["SPOwnernode"])
    bad = new.replace("<HighThreshold>70</HighThreshold>", "<HighThreshold>150</HighThreshold>")
    r = c.call("HsmFileSystem-setMfsConfiguration", fid + bad)
    print("bad set:", r.get("fault", "no fault").split("|")[1], file_config(fs) == d)

    # The switches, as the administration command reports them.
    c.call("HsmFileSystem-deactivateHsm", fid)
    print("deactivated:", query(vudmigfs, fs))
    c.call("HsmFileSystem-reactivateHsm", fid)
    print("reactivated:", query(vudmigfs, fs))
    c.call("HsmSystem-globalDeactivate", sid)
    print("global off:", result(c.call("HsmSystem-isGlobalActive", sid)),
          query(vudmigfs, fs),
          dict(records(c.call("HsmFileSystem-getFsStatistics", fid)))["State"])
    c.call("HsmSystem-globalReactivate", sid)
    print("global on:", result(c.call("HsmSystem-isGlobalActive", sid)),
          query(vudmigfs, fs))

    # Statistics against statvfs.
    r = c.call("HsmFileSystem-getFsStatistics", fid)
    print("statistics element:", r["element"])
    st = dict(records(r))
    v = os.statvfs(fs)
    print("capacity agrees:", int(st["Capacity"]) == v.f_blocks * v.f_frsize,
          "block size agrees:", int(st["BlockSize"]) == v.f_bsize,
          "state:", st["State"])
    su = records(c.call("HsmFileSystem-getFsSpaceUsage", fid))
    print("space usage:", " ".join(n for n, _ in su))
    su = dict(su)
    print("space usage capacity agrees:", int(su["Capacity"]) == v.f_blocks * v.f_frsize,
          "migrated:", su["MigratedSpace"], su["PreMigratedSpace"])

    # Automigration: the stand-in runs and its record comes back.
    print("automig start:", result(c.call("HsmFileSystem-startAutomigration", fid)))
    wait(lambda: dict(records(c.call("HsmFileSystem-getAutomigrationProgress", fid)))["Pid"]
         != "0", 10)
    print("automig running:", result(c.call("HsmFileSystem-getAutomigrationState", fid)))
    p = records(c.call("HsmFileSystem-getAutomigrationProgress", fid))
    print("automig progress:", " ".join("%s=%s" % (n, t) for n, t in p if n != "Pid"))
    open(base + "/automig.go", "w").close()
    wait(lambda: result(c.call("HsmFileSystem-getAutomigrationState", fid)) == "false", 10)
    print("automig result:", result(c.call("HsmFileSystem-getAutomigrationResult", fid)))

    # A library exception (the test hook), then the next request is served.
    r = c.call("HsmFileSystem-startReconcile", fid + "<OrphanCheck>false</OrphanCheck>")
    print("reconcile:", r.get("fault"))
    print("after the fault:", result(c.call("HsmFileSystem-getReconcileState", fid)))

    conf = dict(records(c.call("HsmSystem-getConfiguration", sid)))
    print("configuration:", conf["NodeName"], conf["MigServerName"], conf["MinStreamFileSize"])
    print("delete:", result(c.call("delete-HsmFileSystem", fid)),
          c.call("delete-HsmFileSystem", fid)["fault"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
