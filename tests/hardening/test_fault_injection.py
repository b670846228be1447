"""Every request of every badge operation fails in turn against the GitLab stand-in.

Each failure must end the operation with requests' own exception, send nothing after it,
leave the badges made before it as they are and never show the access token.
"""
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import traceback

import pytest
import requests

import badgewright
from badgewright import Badgewright
from standins.gitlab import GitLabServer

TOKEN = "glpat-Zq81x-hardening-secret"
API = "/api/v4/projects/42"
BASE = "https://img.shields.io/badge/"
LINK = "https://gitlab.example/%{project_path}/%{project_id}"
STANDARD = [BASE + "Code Quality-NA/10-red", BASE + "Coverage-0-red",
            BASE + "Version-0.1.0-informational"]
FILLER = BASE + "License-MIT-blue"

# Each operation: the badges it starts from, the call, and the requests it sends in order as
# (method, path, page asked for, whether the reply's JSON is read).
OPERATIONS = {
    "create": ([], lambda c: c.create_badges_for_project(),
               [("POST", "/badges", None, False)] * 3),
    "update_version": (STANDARD, lambda c: c.update_version_badge(),
                       [("GET", "/badges", None, True), ("PUT", "/badges/3", None, False)]),
    "update_quality": (STANDARD, lambda c: c.update_quality_badge(),
                       [("GET", "/badges", None, True), ("PUT", "/badges/1", None, False)]),
    "update_coverage": (STANDARD, lambda c: c.update_coverage_badge("test"),
                        [("GET", "/badges", None, True),
                         ("GET", "/pipelines/1001/jobs", None, True),
                         ("PUT", "/badges/2", None, False)]),
    "get_coverage_value": (STANDARD, lambda c: c.get_coverage_value("test"),
                           [("GET", "/pipelines/1001/jobs", None, True)]),
    # The wanted entry only on GitLab's second page.
    "update_version_paged": ([FILLER] * 25 + STANDARD, lambda c: c.update_version_badge(),
                             [("GET", "/badges", None, True), ("GET", "/badges", "2", True),
                              ("PUT", "/badges/28", None, False)]),
    "get_coverage_value_paged": ([], lambda c: c.get_coverage_value("test"),
                                 [("GET", "/pipelines/1002/jobs", None, True),
                                  ("GET", "/pipelines/1002/jobs", "2", True)]),
}
REQUESTS = [(name, nth) for name, (_, _, plan) in OPERATIONS.items()
            for nth in range(1, len(plan) + 1)]
JSON_REQUESTS = [(name, nth) for name, nth in REQUESTS if OPERATIONS[name][2][nth - 1][3]]


def request_id(value):
    return "%s-%s" % value if isinstance(value, tuple) else str(value)


@pytest.fixture
def server():
    gitlab = GitLabServer(token=TOKEN)
    gitlab.add_pipeline(1001, [{"name": "lint"}, {"name": "unit-test", "coverage": 81.2},
                               {"name": "test", "coverage": 90}])
    gitlab.add_pipeline(1002, [{"name": "build-%d" % i, "coverage": 1} for i in range(25)]
                        + [{"name": "test", "coverage": 64.5}])
    with gitlab:
        yield gitlab


@pytest.fixture
def closed_port():
    """A loopback port that refuses connections: bound, never listening."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    yield sock.getsockname()[1]
    sock.close()


def start(server, name):
    seed, call, plan = OPERATIONS[name]
    for image in seed:
        server.add_badge(LINK, image)
    pipeline = 1002 if name == "get_coverage_value_paged" else 1001
    client = Badgewright(server.url, server.project_id, pipeline, TOKEN)
    return client, call, plan, server.badges()


def assert_sent(server, plan, count):
    sent = [(r["method"], r["path"], r["query"].get("page", [None])[-1])
            for r in server.requests]
    assert sent == [(m, API + path, page) for m, path, page, _ in plan[:count]]


def assert_token_hidden(error, token=TOKEN):
    shown = [str(error), repr(error.args),
             "".join(traceback.format_exception(type(error), error, error.__traceback__))]
    for text in shown:
        assert str(token) not in text and repr(token) not in text


def run(call, client):
    with pytest.raises(Exception) as caught:
        call(client)
    return caught.value


class TestFailingRequest:
    @pytest.mark.parametrize("status", [401, 403, 404, 500])
    @pytest.mark.parametrize("name, nth", REQUESTS, ids=request_id)
    def test_http_error_status(self, server, name, nth, status):
        client, call, plan, before = start(server, name)
        server.fail(nth, status=status)
        error = run(call, client)
        assert type(error) is requests.HTTPError
        assert error.response.status_code == status
        assert_sent(server, plan, nth)
        self.assert_state(server, name, before, nth - 1)
        assert_token_hidden(error)

    @pytest.mark.parametrize("name, nth", JSON_REQUESTS, ids=request_id)
    def test_reply_that_is_not_json(self, server, name, nth):
        client, call, plan, before = start(server, name)
        server.fail(nth, not_json=True)
        error = run(call, client)
        assert isinstance(error, ValueError)
        assert isinstance(error, getattr(requests.exceptions, "JSONDecodeError", ValueError))
        assert_sent(server, plan, nth)
        self.assert_state(server, name, before, nth - 1)
        assert_token_hidden(error)

    @pytest.mark.parametrize("name, nth", REQUESTS, ids=request_id)
    def test_connection_closed_without_reply(self, server, name, nth):
        client, call, plan, before = start(server, name)
        server.fail(nth, close=True)
        error = run(call, client)
        assert type(error) is requests.ConnectionError
        assert_sent(server, plan, nth)
        self.assert_state(server, name, before, nth - 1)
        assert_token_hidden(error)

    @pytest.mark.parametrize("name, nth", REQUESTS, ids=request_id)
    def test_connection_refused(self, server, closed_port, monkeypatch, name, nth):
        client, call, plan, before = start(server, name)
        monkeypatch.setattr(badgewright, "requests",
                            RefusingNth(nth, server.url, "http://127.0.0.1:%d" % closed_port))
        error = run(call, client)
        assert type(error) is requests.ConnectionError
        assert "refused" in str(error).lower()
        assert_sent(server, plan, nth - 1)
        self.assert_state(server, name, before, nth - 1)
        assert_token_hidden(error)

    @pytest.mark.parametrize("name, nth", REQUESTS, ids=request_id)
    def test_server_that_never_answers(self, server, name, nth):
        client, call, plan, before = start(server, name)
        server.hang(nth)
        outcome = {}

        def target():
            try:
                outcome["result"] = call(client)
            except BaseException as exc:  # handed to the test thread
                outcome["error"] = exc

        worker = threading.Thread(target=target, daemon=True)
        worker.start()
        deadline = time.monotonic() + 10
        while len(server.requests) < nth and time.monotonic() < deadline:
            time.sleep(0.01)
        worker.join(0.3)
        # No time-out of its own: the call waits until the server goes away.
        assert worker.is_alive()
        server.stop()
        worker.join(10)
        assert not worker.is_alive()
        assert type(outcome.get("error")) is requests.ConnectionError
        assert_sent(server, plan, nth)
        self.assert_state(server, name, before, nth - 1)
        assert_token_hidden(outcome["error"])

    @staticmethod
    def assert_state(server, name, before, answered):
        if name == "create":
            # The badges whose POST got through stay; none after the failing one is made.
            link = server.url + "/%{project_path}/%{project_id}"
            assert [(b["link_url"], b["image_url"]) for b in server.badges()] == \
                [(link, image) for image in STANDARD[:answered]]
        else:
            assert server.badges() == before


class RefusingNth:
    """The real requests module, except that the nth request goes to a port that refuses it."""

    def __init__(self, nth, url, refusing_url):
        self.nth, self.url, self.refusing_url, self.count = nth, url, refusing_url, 0

    def __getattr__(self, name):
        return getattr(requests, name)

    def _send(self, method, url, **kwargs):
        self.count += 1
        if self.count == self.nth:
            url = self.refusing_url + url[len(self.url):]
        return getattr(requests, method)(url, **kwargs)

    def get(self, url, **kwargs):
        return self._send("get", url, **kwargs)

    def post(self, url, **kwargs):
        return self._send("post", url, **kwargs)

    def put(self, url, **kwargs):
        return self._send("put", url, **kwargs)


def badge_command():
    script = shutil.which("badgewright", path=os.path.dirname(sys.executable))
    if script:
        return [script]
    return [sys.executable, "-c",
            "import quaymark_cli; quaymark_cli.badgewright(prog_name='badgewright')"]


class TestCommandLine:
    @pytest.mark.parametrize("command, failing, fault, created", [
        (["update-badge", "--pipeline-id", "1001", "--test-job-name", "test",
          "--version", "1.0"], 1, dict(status=401), 3),
        (["update-badge", "--qa-value", "9.1"], 2, dict(close=True), 3),
        (["setup-badges"], 2, dict(status=403), 1),
    ])
    def test_failure_ends_the_run_without_the_token(self, server, command, failing, fault,
                                                    created):
        if command[0] == "update-badge":
            for image in STANDARD:
                server.add_badge(LINK, image)
        before = server.badges()
        server.fail(failing, **fault)
        done = subprocess.run(
            badge_command() + command + ["--url", server.url, "--api-token", TOKEN,
                                         "--project-id", "42"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        assert done.returncode == 1, done.stderr.decode()
        assert TOKEN.encode() not in done.stdout + done.stderr
        assert b"Traceback" in done.stderr
        assert len(server.requests) == failing
        assert len(server.badges()) == created
        if command[0] == "update-badge":
            assert server.badges() == before


class TestTokenInTheRequestItself:
    """Tokens that requests or http.client refuse quote themselves in their errors; the
    client masks them out."""

    @pytest.mark.parametrize("token", [
        "glpat-line\nbreak", b"glpat-bytes\r\nbreak", " glpat-leading-blank",
        "glpat-\u20ac-not-latin-1", 987654321987,
    ], ids=["newline", "bytes", "leading blank", "not latin-1", "int"])
    @pytest.mark.parametrize("name", [n for n in OPERATIONS if not n.endswith("_paged")])
    def test_token_never_shown(self, server, name, token):
        client = Badgewright(server.url, server.project_id, 1001, token)
        error = run(OPERATIONS[name][1], client)
        assert isinstance(error, (requests.exceptions.InvalidHeader, UnicodeEncodeError))
        assert_token_hidden(error, token)
        assert server.requests == []
