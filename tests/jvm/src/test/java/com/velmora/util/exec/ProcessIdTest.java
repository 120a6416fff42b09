package com.velmora.util.exec;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.velmora.util.exec.testing.Standin;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

class ProcessIdTest {
    // Process objects as the natives see them: whatever has a field "handle".
    static final class IntHandle {
        final int handle;

        IntHandle(int handle) {
            this.handle = handle;
        }
    }

    static final class LongHandle {
        final long handle;

        LongHandle(long handle) {
            this.handle = handle;
        }
    }

    static class LongHandleBase {
        final long handle;

        LongHandleBase(long handle) {
            this.handle = handle;
        }
    }

    // An int field "handle" that holds 0 and an inherited long one.
    static final class ZeroIntOverLong extends LongHandleBase {
        final int handle = 0;

        ZeroIntOverLong(long handle) {
            super(handle);
        }
    }

    static final class NoHandle {
        final int pid = 1;
    }

    private int pid;
    private int handle;

    @BeforeEach
    void launchedProcess() {
        Standin.reset();
        ScriptProcessManager.init();
        pid = ScriptProcessManager.executeProcess(null, "child.exe", null, null);
        handle = Standin.launchProcessHandle(0);
    }

    @Test
    void idBehindAnIntOrLongHandle() {
        Object[] objects = {
            new IntHandle(handle),
            new LongHandle(handle),
            new LongHandle(0x7654_3210_0000_0000L | handle), // only the low 32 bits are the handle
            new ZeroIntOverLong(handle),
        };
        for (Object o : objects) {
            assertEquals(pid, ScriptProcessManager.getPID(o), o.getClass().getSimpleName());
        }
    }

    // The handle is the field's low 32 bits, widened as the platform widens a
    // 32-bit handle value: by sign extension. -1, the pseudo-handle of the
    // calling process, names the VM's own process in a 32- and a 64-bit VM; a
    // value with bit 31 set reaches the handle the platform widens it to, not
    // the one a widening with zeros would give (another process's, here).
    @Test
    void handleValuesAreWidenedAsThePlatformWidensThem() {
        final int self = Standin.currentProcessId();
        assertEquals(self, ScriptProcessManager.getPID(new IntHandle(-1)));
        assertEquals(self, ScriptProcessManager.getPID(new LongHandle(-1L)));
        assertEquals(self, ScriptProcessManager.getPID(new LongHandle(0xFFFF_FFFFL)));

        final int bit31 = 0x8000_0010;
        final boolean wide = "64".equals(System.getProperty("sun.arch.data.model"));
        Standin.openProcessAt(pid, bit31); // widened with the sign: the same value in a 32-bit VM
        if (wide) {
            Standin.openProcessAt(Standin.addProcess(self), bit31 & 0xFFFF_FFFFL);
        }
        Object[] objects = {
            new IntHandle(bit31),
            new LongHandle(bit31), // as a 64-bit runtime holds the handle
            new LongHandle(0x1234_5678_0000_0000L | (bit31 & 0xFFFF_FFFFL)),
        };
        for (Object o : objects) {
            assertEquals(pid, ScriptProcessManager.getPID(o), o.getClass().getSimpleName());
        }
    }

    @Test
    void nullObjectAndZeroLongHandleGiveMinusOneWithoutException() {
        assertEquals(-1, ScriptProcessManager.getPID(null));
        assertEquals(-1, ScriptProcessManager.getPID(new LongHandle(0)));
        assertEquals(-1, ScriptProcessManager.getPID(new LongHandle(0x1_0000_0000L)));
    }

    // Without a long field to fall back on, the VM's error from the long lookup
    // reaches the caller.
    @Test
    void missingFieldLetsTheVmsErrorThrough() {
        Object[] objects = {new NoHandle(), new IntHandle(0)};
        for (Object o : objects) {
            NoSuchFieldError e = assertThrows(NoSuchFieldError.class, () -> ScriptProcessManager.getPID(o));
            assertTrue(String.valueOf(e.getMessage()).contains("handle"), e.getMessage());
        }
    }

    @Test
    void handleThatCannotBeQueriedGivesZero() {
        assertTrue(Standin.closeHandle(handle));
        assertEquals(0, ScriptProcessManager.getPID(new IntHandle(handle)));
    }

    @Test
    void withoutTheNativeBackEndEveryCallGivesMinusOne() {
        Standin.reset();
        ScriptProcessManager.executeProcess(null, "child.exe", null, null);
        IntHandle process = new IntHandle(Standin.launchProcessHandle(0));
        assertEquals(-1, ScriptProcessManager.getPID(process));

        Standin.hideExport("NtQuerySystemInformation");
        ScriptProcessManager.init();
        assertEquals(2, Standin.backendMode());
        assertEquals(-1, ScriptProcessManager.getPID(process));
    }
}
