"""REST routes over HTTPS with the client's signatures: every route with a
good signature, the refusals the client maps to its error codes, and bad
signatures of both schemes."""

import json
import os
import shutil
import socket
import ssl
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service_harness import RestClient, ServiceProcess, make_tls, rest_sign  # noqa: E402

HMAC_KEY = "conference-control-key"
CONFIG = {
    "accounts": [{"account": "alice", "password": "pw-a", "user_id": 1001, "display_name": "Alice"},
                 {"account": "bob", "password": "pw-b", "user_id": 1002, "ext_id": "ext-7"}],
    "conferences": [{"number": "9001", "display_name": "Open room"},
                    {"number": "9002", "password": "secret", "display_name": "Closed room"}],
    "rest": {"hmac_key": HMAC_KEY},
    "user_config": {"enableFaceDetect": "true"},
}


def setUpModule():
    global TLS_DIR, TLS, SERVICE, REST
    TLS_DIR = tempfile.mkdtemp(prefix="vesk-rest-tls-")
    TLS = make_tls(TLS_DIR)
    SERVICE = ServiceProcess(CONFIG, TLS)
    REST = RestClient(SERVICE)


def tearDownModule():
    errors = SERVICE.errors()
    code = SERVICE.stop()
    if errors:
        raise AssertionError("faults caught by the service: %r" % errors)
    shutil.rmtree(TLS_DIR, ignore_errors=True)
    if code != 0:
        raise AssertionError("service exit code %d" % code)


class RoutesTest(unittest.TestCase):
    def test_session_routes_with_good_signatures(self):
        key = REST.login("alice", "pw-a")
        self.assertTrue(key)
        cases = [
            ("GET", "/api/rest/v3/en/getServerConfig?securityKey=%s" % key, None, 200,
             {"accessServer": SERVICE.ready["access_server"]}),
            ("GET", "/api/rest/clientConfg/v3/getUserServerConfig?securityKey=%s&userId=1001" % key, None,
             200, {"accessServer": SERVICE.ready["access_server"]}),
            ("GET", "/api/rest/v3/en/user/1001/config?securityKey=%s" % key, None, 200,
             {"enableBulkRoster": "true", "enableFaceDetect": "true"}),
            ("GET", "/api/rest/v4/en/callUrlInfo?securityKey=%s&number=9001&areaCode=&version=v4" % key,
             None, 200, {"callUrl": "9001@CONFNO", "enablePwd": False, "displayName": "Open room"}),
            ("GET", "/api/rest/v4/en/callUrlInfo?securityKey=%s&number=9002&areaCode=&version=v4" % key,
             None, 200, {"callUrl": "9002@CONFNO", "enablePwd": True}),
            ("GET", "/api/rest/v4/en/callUrlInfo?securityKey=%s&number=1002&areaCode=&version=v4" % key,
             None, 200, {"callUrl": "1002@DESK", "enablePwd": False}),
            ("GET", "/api/rest/v4/en/callUrlInfo?securityKey=%s&number=5555&areaCode=&version=v4" % key,
             None, 400, {"errorCode": 4118}),
            ("PUT", "/api/rest/v3/en/cloudmeeting/validation?securityKey=%s" % key,
             {"number": "9002", "passwd": "secret"}, 200, {}),
            ("PUT", "/api/rest/v3/en/cloudmeeting/validation?securityKey=%s" % key,
             {"number": "9002", "passwd": "guess"}, 400, {"errorCode": 80003}),
            ("PUT", "/api/rest/v3/en/userprofile/?securityKey=%s" % key,
             {"fields": [{"name": "displayName", "value": "Alice B"}]}, 200, {}),
            # Another account's resources are not this key's.
            ("GET", "/api/rest/v3/en/user/1002/config?securityKey=%s" % key, None, 403, {}),
            ("GET", "/api/rest/v3/en/getServerConfig?securityKey=nope", None, 401, {}),
            ("GET", "/api/rest/v3/en/nothing?securityKey=%s" % key, None, 404, {}),
        ]
        for method, path, body, status, fields in cases:
            with self.subTest(path=path, body=body):
                got_status, answer = REST.request(method, path, body)
                self.assertEqual(got_status, status, answer)
                for name, value in fields.items():
                    self.assertEqual(answer.get(name), value, answer)
        mark = SERVICE.mark
        self.assertEqual(REST.request("PUT", "/api/rest/v3/en/1001/logout?securityKey=%s" % key)[0], 200)
        self.assertIsNotNone(SERVICE.wait_kind("rest.logout", mark, uri="1001@DESK"))
        # A logged-out key opens nothing any more.
        self.assertEqual(REST.request("GET", "/api/rest/v3/en/getServerConfig?securityKey=%s" % key)[0], 401)

    def test_login_answer_and_refusal(self):
        status, answer = REST.request("PUT", "/api/rest/v3/en/sdk/login", {
            "account": "alice", "password": "pw-a", "deviceType": 5, "model": "aliceWin",
            "deviceSn": "alice", "deviceDisplayName": ""})
        self.assertEqual(status, 200)
        self.assertEqual(answer["userProfile"]["id"], 1001)
        self.assertEqual(answer["userDevice"]["type"], 5)
        self.assertTrue(answer["securityKey"])
        # A null member, as real servers send: the client must take it quietly.
        self.assertIn("email", answer["userProfile"])
        self.assertIsNone(answer["userProfile"]["email"])
        status, answer = REST.request("PUT", "/api/rest/v3/en/sdk/login",
                                      {"account": "alice", "password": "wrong"})
        self.assertEqual((status, answer["errorCode"]), (400, 60001))

    def test_external_account_lookup_then_login_and_sdk_logout(self):
        for ext_id, account in (("ext-7", "bob"), ("fresh-1", None)):
            with self.subTest(ext_id=ext_id):
                status, found = REST.request("GET", "/api/rest/v3/en/sdk/user?extId=%s&displayName=New%%20One"
                                             % ext_id)
                self.assertEqual(status, 200)
                if account:
                    self.assertEqual(found["userName"], account)
                key = REST.login(found["userName"], found["password"])
                self.assertTrue(key)
                status, _ = REST.request("PUT", "/api/rest/v3/en/sdk/%d/logout?securityKey=%s"
                                         % (found["userProfileId"], key))
                self.assertEqual(status, 200)

    def test_conference_control_request_with_hmac(self):
        base = ("https://127.0.0.1:%d/api/rest/external/v1/" % REST.port).encode()
        path, query = b"conferenceControl/9001/mainImage", b"enterpriseId=42"
        body = json.dumps({"id": 1001, "type": 5}).encode()
        good = rest_sign.hmac_uri(base, path, query, body, HMAC_KEY.encode()).decode()
        wrong_key = rest_sign.hmac_uri(base, path, query, body, b"other").decode()
        for url, status in ((good, 200), (wrong_key, 401)):
            with self.subTest(status=status):
                mark = SERVICE.mark
                got, _ = REST.request("PUT", url[url.index("/", 8):], body, sign=False)
                self.assertEqual(got, status)
                if status == 200:
                    self.assertIsNotNone(SERVICE.wait_kind("rest.main_image", mark, number="9001"))


class BadSignatureTest(unittest.TestCase):
    def test_each_fault_is_refused_with_401_and_logged(self):
        body = {"account": "alice", "password": "pw-a"}
        other = json.dumps({"account": "alice", "password": "pw-b"}).encode()
        login = "/api/rest/v3/en/sdk/login"
        cases = {
            "no signature": dict(sign=False),
            "one character changed": dict(tamper=lambda u: u[:-2] + ("A" if u[-2] != "A" else "B") + u[-1]),
            "signed over another body": dict(sign=False, tamper=lambda u: rest_sign.signed_uri(u.encode(),
                                                                                         other).decode()),
            "path changed after signing": dict(tamper=lambda u: u.replace("sdk/login", "sdk/Login")),
        }
        for name, options in cases.items():
            with self.subTest(name):
                mark = SERVICE.mark
                status, answer = REST.request("PUT", login, body, **options)
                self.assertEqual(status, 401)
                self.assertEqual(answer["errorCode"], 401)
                self.assertIsNotNone(SERVICE.wait_kind("rest.bad_signature", mark))

    def test_every_route_refuses_a_tampered_signature_before_acting(self):
        key = REST.login("alice", "pw-a")
        routes = [
            ("PUT", "/api/rest/v3/en/sdk/login", {"account": "alice", "password": "pw-a"}),
            ("GET", "/api/rest/v3/en/sdk/user?extId=ext-7&displayName=x", None),
            ("GET", "/api/rest/v3/en/getServerConfig?securityKey=%s" % key, None),
            ("GET", "/api/rest/clientConfg/v3/getUserServerConfig?securityKey=%s&userId=1001" % key, None),
            ("GET", "/api/rest/v3/en/user/1001/config?securityKey=%s" % key, None),
            ("PUT", "/api/rest/v3/en/userprofile/?securityKey=%s" % key, {"fields": []}),
            ("GET", "/api/rest/v4/en/callUrlInfo?securityKey=%s&number=9001&areaCode=&version=v4" % key, None),
            ("PUT", "/api/rest/v3/en/cloudmeeting/validation?securityKey=%s" % key,
             {"number": "9002", "passwd": "secret"}),
            ("PUT", "/api/rest/v3/en/sdk/1001/logout?securityKey=%s" % key, None),
            ("PUT", "/api/rest/v3/en/1001/logout?securityKey=%s" % key, None),
        ]
        flip = lambda u: u[:-1] + ("A" if u[-1] != "A" else "B")  # noqa: E731
        for method, path, body in routes:
            with self.subTest(path=path):
                self.assertEqual(REST.request(method, path, body, tamper=flip)[0], 401)
        # The refused logouts left the session open.
        self.assertEqual(REST.request("GET", "/api/rest/v3/en/getServerConfig?securityKey=%s" % key)[0], 200)


class SignRuleTest(unittest.TestCase):
    def test_the_checker_takes_every_url_the_signer_makes(self):
        uri = b"https://h.example/api/rest/v3/en/sdk/login?a=1"
        # (body the client signed, body the service reads off the wire)
        for signed, received in ((None, b""), (b"", b""), (b"\0tail", b"\0tail"), (b"{}", b"{}")):
            with self.subTest(body=signed):
                url = rest_sign.signed_uri(uri, signed)
                kind, ok, detail = rest_sign.check_target(url[url.index(b"/", 8):], received, b"", b"")
                self.assertEqual((kind, ok), ("sign", True), detail)
        # A body changed after signing is still refused.
        url = rest_sign.signed_uri(uri, b"")
        self.assertFalse(rest_sign.check_target(url[url.index(b"/", 8):], b"{}", b"", b"")[1])


class RobustnessTest(unittest.TestCase):
    def raw(self, data):
        context = ssl.create_default_context(cafile=TLS["ca"])
        with socket.create_connection(("127.0.0.1", REST.port), timeout=10) as plain:
            with context.wrap_socket(plain, server_hostname="127.0.0.1") as s:
                s.sendall(data)
                answer = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
        return answer.split(b"\r\n", 1)[0]

    def test_malformed_and_oversized_requests_end_only_their_connection(self):
        cases = [
            (b"GARBAGE\r\n\r\n", b"400"),
            (b"PUT /api/rest/v3/en/sdk/login HTTP/1.1\r\nContent-Length: 999999999\r\n\r\n", b"413"),
            (b"GET / HTTP/1.1\r\nX: " + b"a" * 40000 + b"\r\n\r\n", b"431"),
            (b"PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", b"411"),
        ]
        for data, status in cases:
            with self.subTest(status=status):
                self.assertIn(status, self.raw(data))
        self.assertTrue(REST.login("alice", "pw-a"))


if __name__ == "__main__":
    unittest.main()
