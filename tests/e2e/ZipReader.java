// java ZipReader ARCHIVE [ENTRIES]: reads every entry of a ZIP archive with
// java.util.zip, once through ZipFile (the central directory) and once
// through ZipInputStream (the local headers), and checks that each gives as
// many bytes as its recorded size, with its recorded CRC-32, that both ways
// find the same entries, and that there are ENTRIES of them when given.
// Exit status 0 when all holds, 1 with the reason on standard error.
// java ZipReader --serve: the same for archives named on standard input.

import java.io.BufferedInputStream;
import java.io.BufferedReader;
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.PrintStream;
import java.nio.charset.Charset;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Enumeration;
import java.util.List;
import java.util.zip.CRC32;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;
import java.util.zip.ZipInputStream;

public class ZipReader {
    // Names not flagged as UTF-8 are in code page 437, as the ZIP format says
    // (Java's own default, UTF-8, refuses names that are not valid UTF-8).
    static final Charset NAMES = Charset.forName("IBM437");

    static final class Failure extends Exception {
        Failure(String reason) { super(reason); }
    }

    // Reads in to its end; returns the byte count, the CRC-32 in crc.
    static long drain(InputStream in, CRC32 crc) throws IOException {
        byte[] buffer = new byte[1 << 16];
        long total = 0;
        for (int got; (got = in.read(buffer)) > 0; total += got) crc.update(buffer, 0, got);
        return total;
    }

    static void check(String way, ZipEntry entry, long size, long crc) throws Failure {
        if (entry.getSize() != size)
            throw new Failure(way + ": " + entry.getName() + " gives " + size + " bytes, recorded "
                    + entry.getSize());
        if (entry.getCrc() != crc)
            throw new Failure(way + ": " + entry.getName() + " has CRC-32 " + Long.toHexString(crc)
                    + ", recorded " + Long.toHexString(entry.getCrc()));
    }

    static List<String> readCentral(String path) throws IOException, Failure {
        List<String> names = new ArrayList<>();
        try (ZipFile zip = new ZipFile(path, NAMES)) {
            for (Enumeration<? extends ZipEntry> e = zip.entries(); e.hasMoreElements();) {
                ZipEntry entry = e.nextElement();
                CRC32 crc = new CRC32();
                long size;
                try (InputStream in = zip.getInputStream(entry)) {
                    size = drain(in, crc);
                }
                check("ZipFile", entry, size, crc.getValue());
                names.add(entry.getName());
            }
            if (zip.size() != names.size())
                throw new Failure("ZipFile: size() says " + zip.size() + " entries, " + names.size()
                        + " listed");
        }
        return names;
    }

    static List<String> readLocal(String path) throws IOException, Failure {
        List<String> names = new ArrayList<>();
        try (ZipInputStream zip = new ZipInputStream(
                     new BufferedInputStream(new FileInputStream(path), 1 << 16), NAMES)) {
            for (ZipEntry entry; (entry = zip.getNextEntry()) != null;) {
                CRC32 crc = new CRC32();
                long size = drain(zip, crc);
                // Sizes and CRC-32 of an entry written with a data descriptor
                // are known once its data is read.
                check("ZipInputStream", entry, size, crc.getValue());
                names.add(entry.getName());
            }
        }
        return names;
    }

    // The verdict on one archive: null when it reads well, else the reason.
    static String read(String path, String entries) {
        try {
            List<String> central = readCentral(path);
            List<String> local = readLocal(path);
            if (!central.equals(local))
                throw new Failure("the central directory lists " + central
                        + ", the local headers " + local);
            if (entries != null && central.size() != Integer.parseInt(entries))
                throw new Failure(central.size() + " entries, expected " + entries);
            return null;
        } catch (Failure e) {
            return e.getMessage();
        } catch (IOException | RuntimeException e) {
            return e.toString();
        }
    }

    public static void main(String[] args) throws IOException {
        if (args.length == 1 && args[0].equals("--serve")) {
            serve();
            return;
        }
        if (args.length < 1 || args.length > 2) {
            System.err.println("usage: java ZipReader ARCHIVE [ENTRIES] | java ZipReader --serve");
            System.exit(2);
        }
        String failure = read(args[0], args.length == 2 ? args[1] : null);
        if (failure != null) {
            System.err.println(args[0] + ": " + failure);
            System.exit(1);
        }
        System.out.println(args[0] + ": read by ZipFile and ZipInputStream");
    }

    // One JVM for many archives, since starting one costs far more than
    // reading a small archive: each line "ENTRIES<tab>PATH" read from
    // standard input is answered by one line, "ok" or "failed: <reason>".
    static void serve() throws IOException {
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        PrintStream out = new PrintStream(System.out, true, StandardCharsets.UTF_8);
        for (String line; (line = in.readLine()) != null;) {
            String[] request = line.split("\t", 2);
            String failure = request.length == 2 ? read(request[1], request[0]) : "bad request " + line;
            out.println(failure == null ? "ok" : "failed: " + failure.replace('\n', ' '));
        }
    }
}
