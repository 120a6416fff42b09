package com.velmora.util.exec;

import static java.nio.charset.StandardCharsets.UTF_8;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.velmora.util.exec.testing.Standin;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Queue;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Tag;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * createProcessIn on a runtime as it ships, with no test double patched into
 * java.base: such a runtime has no java.lang.Win32Process, so the process comes
 * from Runtime.exec. This tier runs on Linux against the stand-in, whose
 * directory calls are the real chdir and getcwd, so the processes are Linux
 * programs that start in the real current directory and report it.
 */
@Tag("unpatched")
class DirectoryLaunchRuntimeTest {
    @TempDir
    Path temp;

    private String before;

    @BeforeAll
    static void theRuntimeHasNoWin32Process() {
        assertThrows(ClassNotFoundException.class, () -> Class.forName("java.lang.Win32Process"));
    }

    @BeforeEach
    void recordCurrentDirectory() throws IOException {
        Standin.reset();
        before = currentDirectory();
    }

    @AfterEach
    void restoreCurrentDirectory() {
        Standin.reset();
        assertTrue(Standin.setCurrentDirectory(before));
    }

    private static String currentDirectory() throws IOException {
        return Files.readSymbolicLink(Path.of("/proc/self/cwd")).toString();
    }

    /** The process's standard output, once it has ended with exit code 0. */
    private static String output(Process p) throws Exception {
        String out = new String(p.getInputStream().readAllBytes(), UTF_8);
        assertTrue(p.waitFor(60, TimeUnit.SECONDS));
        assertEquals(0, p.exitValue());
        return out;
    }

    @Test
    void processStartsInTheDirectoryAbsoluteOrRelative() throws Exception {
        Path base = temp.toRealPath();
        Path dir = Files.createDirectory(base.resolve("work"));

        Process absolute = Executor.createProcessIn(dir.toString(), new String[] {"/bin/pwd"}, null);
        assertEquals(before, currentDirectory());
        assertEquals(dir + "\n", output(absolute));

        assertTrue(Standin.setCurrentDirectory(base.toString()));
        Process relative = Executor.createProcessIn("work", new String[] {"/bin/pwd"}, null);
        assertEquals(base.toString(), currentDirectory());
        assertEquals(dir + "\n", output(relative));
    }

    @Test
    void environmentArrayIsTheWholeEnvironmentAndNullInheritsTheVms() throws Exception {
        String dir = temp.toRealPath().toString();
        String[] environment = {"A=1", "GREETING=Grüße, Жанна, 日本"};
        Process given = Executor.createProcessIn(dir, new String[] {"/usr/bin/env"}, environment);
        assertEquals(Arrays.asList(environment), Arrays.asList(output(given).split("\n")));

        Process inherited = Executor.createProcessIn(dir, new String[] {"/usr/bin/env"}, null);
        List<String> lines = Arrays.asList(output(inherited).split("\n"));
        assertTrue(lines.contains("PATH=" + System.getenv("PATH")), lines.toString());
        assertEquals(before, currentDirectory());
    }

    @Test
    void aProgramThatCannotStartGivesTheRuntimesIOException() throws IOException {
        String dir = temp.toRealPath().toString();
        String missing = temp.resolve("missing-program").toString();
        IOException e = assertThrows(IOException.class,
                () -> Executor.createProcessIn(dir, new String[] {missing}, null));
        assertTrue(e.getMessage().startsWith("Cannot run program \"" + missing + "\""), e.getMessage());
        assertEquals(before, currentDirectory());
    }

    // Calls are serialised: every process starts in its own caller's directory.
    @Test
    void concurrentCallsEachStartInTheirOwnDirectory() throws Exception {
        int threads = 4;
        int callsPerThread = 10;
        List<Path> dirs = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
            dirs.add(Files.createDirectory(temp.resolve("t" + t)).toRealPath());
        }
        Queue<String> wrong = new ConcurrentLinkedQueue<>();
        CountDownLatch start = new CountDownLatch(1);
        ExecutorService pool = Executors.newFixedThreadPool(threads);
        try {
            List<Future<?>> done = new ArrayList<>();
            for (Path dir : dirs) {
                done.add(pool.submit(() -> {
                    start.await();
                    for (int c = 0; c < callsPerThread; c++) {
                        String seen = output(Executor.createProcessIn(dir.toString(), new String[] {"/bin/pwd"}, null));
                        if (!seen.equals(dir + "\n")) {
                            wrong.add(dir + " saw " + seen.trim());
                        }
                    }
                    return null;
                }));
            }
            start.countDown();
            for (Future<?> f : done) {
                f.get(120, TimeUnit.SECONDS);
            }
        } finally {
            pool.shutdownNow();
        }
        assertEquals(List.of(), new ArrayList<>(wrong));
        assertEquals(before, currentDirectory());
    }
}
