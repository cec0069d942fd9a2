// Reads a zip archive from standard input as a stream, the way ZipInputStream readers do, and
// prints every entry as "name<TAB>size<TAB>crc32 in hex"; ZipInputStream itself checks each
// entry's bytes against its header or data descriptor and throws on any mismatch.
import java.io.BufferedInputStream;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.util.zip.CRC32;
import java.util.zip.ZipEntry;
import java.util.zip.ZipInputStream;

public final class StreamRead {
  public static void main(String[] args) throws Exception {
    InputStream in = new BufferedInputStream(System.in, 1 << 16);
    StringBuilder out = new StringBuilder();
    byte[] buffer = new byte[1 << 16];
    try (ZipInputStream zip = new ZipInputStream(in, StandardCharsets.UTF_8)) {
      ZipEntry entry;
      while ((entry = zip.getNextEntry()) != null) {
        CRC32 crc = new CRC32();
        long size = 0;
        for (int n; (n = zip.read(buffer)) > 0; ) {
          crc.update(buffer, 0, n);
          size += n;
        }
        if (entry.getSize() != size || entry.getCrc() != crc.getValue()) {
          throw new IllegalStateException(entry.getName() + ": size " + entry.getSize() + " crc "
              + Long.toHexString(entry.getCrc()) + " announced, " + size + " read");
        }
        out.append(entry.getName()).append('\t').append(size).append('\t')
            .append(Long.toHexString(crc.getValue())).append('\n');
      }
    }
    System.out.write(out.toString().getBytes(StandardCharsets.UTF_8));
    System.out.flush();
  }
}
