"""The daemon's control API over its gRPC socket, for black-box tests.

Python stubs are generated from proto/ with grpc_tools at test time (Debian's
python3-grpcio and python3-grpc-tools), so the tests always speak the schema
in the tree.

    pb, rpc = load_stubs(tmp_dir)
    client = Control(socket_path)
    client.call("Login", pb.LoginRequest(token="..."))
    with client.stream("StreamTunnels") as s:
        update = s.wait_for(lambda u: u.action == ACTION["Add"])
"""
import importlib
import pathlib
import queue
import subprocess
import sys
import threading
import time

import grpc

ROOT = pathlib.Path(__file__).resolve().parents[2]
PYTHON = "/usr/bin/python3"

_stubs = None


def load_stubs(out_dir):
    """Generates and imports grpc_service_pb2 and grpc_service_pb2_grpc once per test run; transport_pb2
    (the Mux frame) is generated beside them."""
    global _stubs
    if _stubs is None:
        out_dir = pathlib.Path(out_dir)
        out_dir.mkdir(parents=True, exist_ok=True)
        subprocess.run([PYTHON, "-m", "grpc_tools.protoc", f"-I{ROOT / 'proto'}", f"--python_out={out_dir}",
                        f"--grpc_python_out={out_dir}", "grpc_service.proto", "transport.proto"], check=True)
        sys.path.insert(0, str(out_dir))
        _stubs = (importlib.import_module("grpc_service_pb2"), importlib.import_module("grpc_service_pb2_grpc"))
    return _stubs


class Stream:
    """A server stream read on a thread of its own; messages wait in a queue."""

    def __init__(self, call):
        self.call = call
        self.messages = queue.Queue()
        self.arrivals = []  # (time.monotonic(), message), for tests that time the stream
        self.error = None
        self.ended = threading.Event()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        try:
            for m in self.call:
                self.arrivals.append((time.monotonic(), m))
                self.messages.put(m)
        except grpc.RpcError as e:
            self.error = e
        finally:
            self.ended.set()

    def next(self, timeout=10):
        return self.messages.get(timeout=timeout)

    def wait_for(self, pred, timeout=15):
        """The first message matching `pred`; the ones before it are dropped."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            assert left > 0, "no matching message on the stream"
            try:
                m = self.messages.get(timeout=min(left, 0.5))
            except queue.Empty:
                continue
            if pred(m):
                return m

    def drain(self, quiet=0.5):
        """Every message that arrives until the stream has been quiet for `quiet` seconds."""
        out = []
        while True:
            try:
                out.append(self.messages.get(timeout=quiet))
            except queue.Empty:
                return out

    def cancel(self):
        self.call.cancel()
        self.ended.wait(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cancel()


class Control:
    """A client of TunlabService on the daemon's Unix socket."""

    def __init__(self, socket_path, pb, rpc, timeout=10):
        self.pb = pb
        self.channel = grpc.insecure_channel(f"unix:{socket_path}")
        grpc.channel_ready_future(self.channel).result(timeout=timeout)
        self.stub = rpc.TunlabServiceStub(self.channel)

    def call(self, method, request=None, timeout=30):
        return getattr(self.stub, method)(request if request is not None else self.pb.Empty(), timeout=timeout)

    def error(self, method, request=None):
        """The RpcError a call ends with; fails when the call succeeds."""
        try:
            self.call(method, request)
        except grpc.RpcError as e:
            return e
        raise AssertionError(f"{method} succeeded")

    def stream(self, method):
        return Stream(getattr(self.stub, method)(self.pb.Empty()))

    def close(self):
        self.channel.close()
