"""The life cycle the local fake servers share: `self._server` (a
socketserver made by the subclass) served on a daemon thread of its own,
started and stopped by the test, or by `with`."""
import threading


class ServedOnThread:
    thread_name = "fake-server"
    _thread = None

    def start(self):
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        name=self.thread_name, daemon=True)
        self._thread.start()
        return self

    def _before_stop(self):
        """Lets a subclass release what its handlers may be waiting on."""

    def stop(self):
        self._before_stop()
        # shutdown() waits for serve_forever, so only a started server is shut down.
        if self._thread is not None:
            self._server.shutdown()
            self._thread.join(timeout=10)
            self._thread = None
        self._server.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
