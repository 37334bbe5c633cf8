"""The periodic check of compiled loops: signals are handled and other
threads run while spin() loops.  Each runs in a fresh interpreter so that a
loop that never yields fails by timeout instead of hanging the run."""
import ast

from .twins import run_twins

SIGNAL = """
    import importlib, os, signal, sys, threading, time, traceback
    m = importlib.import_module(sys.argv[1])

    class Stop(Exception):
        pass

    def handler(signum, frame):
        handler.frame = (frame.f_code.co_filename, frame.f_lineno, frame.f_code.co_name)
        raise Stop

    def probe_entries(exc):
        return [(e.lineno, e.name) for e in traceback.extract_tb(exc.__traceback__)
                if e.filename.endswith("probe.py")]

    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.05)
    try:
        m.spin([])
    except Stop as exc:
        print(probe_entries(exc))
    print(handler.frame)

    # The default SIGINT handler, from another thread.  Installed here, as
    # a process started with SIGINT ignored (a background job) has none.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        m.spin([])
    except KeyboardInterrupt as exc:
        print(probe_entries(exc))
"""


def test_signal_interrupts_the_loop(python):
    native, twin = run_twins(python, SIGNAL)
    assert (native.returncode, native.stderr) == (twin.returncode, twin.stderr) == (0, "")
    native_lines, twin_lines = native.stdout.splitlines(), twin.stdout.splitlines()
    assert ast.literal_eval(native_lines[0]) == ast.literal_eval(twin_lines[0]) == [(104, "spin")]
    assert native_lines[2] == twin_lines[2] == "[(104, 'spin')]"
    # The handler is called with the frame of the loop.
    assert native_lines[1] == twin_lines[1]


THREADS = """
    import importlib, sys, threading, time
    m = importlib.import_module(sys.argv[1])
    stop = []
    rounds = []

    def worker():
        time.sleep(0.2)                 # the loop is running by now
        for i in range(50):
            time.sleep(0)               # gives the interpreter up, needs it back
            rounds.append(i)
        stop.append(True)

    thread = threading.Thread(target=worker)
    thread.start()
    n = m.spin(stop)
    thread.join()
    print(n > 0, len(rounds))
"""


def test_other_threads_run_during_the_loop(python):
    native, twin = run_twins(python, THREADS)
    assert (native.returncode, native.stderr) == (twin.returncode, twin.stderr) == (0, "")
    assert native.stdout == twin.stdout == "True 50\n"
