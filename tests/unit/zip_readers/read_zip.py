"""Reads a zip archive through Python's zipfile (central directory, Zip64 end records) and prints
every entry as "name<TAB>size<TAB>crc32 in hex"; zipfile checks each entry's checksum itself."""
import sys
import zipfile
import zlib

out = []
with zipfile.ZipFile(sys.argv[1]) as archive:
    for info in archive.infolist():
        crc, size = 0, 0
        with archive.open(info) as entry:
            while chunk := entry.read(1 << 16):
                crc, size = zlib.crc32(chunk, crc), size + len(chunk)
        if size != info.file_size or crc != info.CRC:
            sys.exit(f"{info.filename}: {info.file_size} bytes announced, {size} read")
        out.append(f"{info.filename}\t{size}\t{crc:x}\n")
sys.stdout.buffer.write("".join(out).encode())
