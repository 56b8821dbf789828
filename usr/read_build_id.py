#!/usr/bin/python3
# The build id of an executable as llvm-readelf prints it, written as bare hexadecimal.
# Usage: read_build_id.py <executable> <output>
import re
import subprocess
import sys

notes = subprocess.run(["llvm-readelf-14", "-n", sys.argv[1]], check=True, capture_output=True, text=True).stdout
found = re.search(r"Build ID: ([0-9a-f]+)", notes)
if not found:
    sys.exit("no build id in " + sys.argv[1])
with open(sys.argv[2], "w") as out:
    out.write(found.group(1))
