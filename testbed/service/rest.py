"""REST side of the service: HTTPS with JSON bodies and signed URLs.

Routes (paths as the client builds them; K is a session's security key):

  PUT /api/rest/v3/en/sdk/login                         login
  GET /api/rest/v3/en/sdk/user?extId=&displayName=      external-account lookup
  GET /api/rest/v3/en/getServerConfig?securityKey=K     server configuration
  GET /api/rest/clientConfg/v3/getUserServerConfig?securityKey=K&userId=N
  GET /api/rest/v3/en/user/N/config?securityKey=K       user configuration
  PUT /api/rest/v3/en/userprofile/?securityKey=K        profile update
  PUT /api/rest/v3/en/sdk/N/logout?securityKey=K        logout (looked-up accounts)
  PUT /api/rest/v3/en/N/logout?securityKey=K            logout
  GET /api/rest/v4/en/callUrlInfo?securityKey=K&number=X&areaCode=&version=v4
  PUT /api/rest/v3/en/cloudmeeting/validation?securityKey=K   password check
  PUT /api/rest/external/v1/conferenceControl/NO/mainImage?enterpriseId=E

Every request must carry a valid "sign" (or, for the conference-control
route, "signature") parameter; one that does not is answered 401, which the
client reports as an authentication failure, and logged. Failures that the
client turns into specific errors use the error codes it knows: 4118 for an
unknown number, 80003 for a wrong meeting password, 60001 for a refused
login.
"""

import asyncio
import json
import os
import re
import ssl
import sys
import urllib.parse

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import rest_sign  # noqa: E402  (the one signature checker of the testbed)

MAX_HEAD = 16 * 1024
MAX_BODY = 64 * 1024
# A connection that sends nothing for this long is closed; it holds a task.
READ_TIMEOUT = 30.0

REFUSED_LOGIN = 60001
UNKNOWN_NUMBER = 4118
WRONG_PASSWORD = 80003

_REASONS = {200: "OK", 400: "Bad Request", 401: "Unauthorized", 403: "Forbidden",
            404: "Not Found", 405: "Method Not Allowed", 411: "Length Required",
            413: "Payload Too Large", 431: "Request Header Fields Too Large",
            500: "Internal Server Error"}


class HttpError(Exception):
    def __init__(self, status, error_code=None, message=""):
        super().__init__(message)
        self.status = status
        self.error_code = error_code if error_code is not None else status
        self.message = message


class Request:
    def __init__(self, method, target, headers, body):
        self.method = method
        self.target = target            # bytes, exactly as sent
        self.headers = headers
        self.body = body
        text = target.decode("latin-1")
        self.path, _, query = text.partition("?")
        self.query = {k: v[0] for k, v in urllib.parse.parse_qs(query, keep_blank_values=True).items()}

    def json(self):
        try:
            value = json.loads(self.body.decode("utf-8") or "{}")
        except (UnicodeDecodeError, ValueError):
            raise HttpError(400, 400, "body is not JSON")
        if not isinstance(value, dict):
            raise HttpError(400, 400, "body is not a JSON object")
        return value


class RestServer:
    """The HTTPS server. ``service`` supplies what the answers need:
    ``directory`` (access.Directory), ``conference_by_number(number)``,
    ``access_server_url()``, ``conference_control_url()``,
    ``user_config`` (dict) and ``on_logout(session)``."""

    def __init__(self, timeline, service, host="127.0.0.1", port=0, tls=None,
                 hmac_key="", external_prefix="/api/rest/external/v1/"):
        self._timeline = timeline
        self._service = service
        self._host = host
        self._port = port
        self._tls = tls
        self._hmac_key = hmac_key.encode("utf-8")
        self._external_prefix = external_prefix.encode("ascii")
        self._server = None
        self._tasks = set()
        self.port = None
        v3 = "/api/rest/v3/en/"
        self._routes = [
            ("PUT", re.compile(re.escape(v3) + r"sdk/login"), self._login),
            ("GET", re.compile(re.escape(v3) + r"sdk/user"), self._external_user),
            ("GET", re.compile(re.escape(v3) + r"getServerConfig"), self._server_config),
            ("GET", re.compile(r"/api/rest/clientConfg/v3/getUserServerConfig"), self._server_config),
            ("GET", re.compile(re.escape(v3) + r"user/(\d+)/config"), self._user_config),
            ("PUT", re.compile(re.escape(v3) + r"userprofile/?"), self._profile),
            ("PUT", re.compile(re.escape(v3) + r"(?:sdk/)?(\d+)/logout"), self._logout),
            ("GET", re.compile(r"/api/rest/v4/en/callUrlInfo"), self._call_url_info),
            ("PUT", re.compile(re.escape(v3) + r"cloudmeeting/validation"), self._validation),
            ("PUT", re.compile(re.escape(external_prefix) + r"conferenceControl/([^/]+)/mainImage"),
             self._main_image),
        ]

    async def start(self):
        context = None
        if self._tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(self._tls["cert"], self._tls["key"])
        self._server = await asyncio.start_server(self._connection, self._host, self._port,
                                                  ssl=context, limit=MAX_HEAD)
        self.port = self._server.sockets[0].getsockname()[1]
        self._timeline.emit("rest.listen", host=self._host, port=self.port, tls=bool(context))

    @property
    def base_url(self):
        return "%s://%s:%d" % ("https" if self._tls else "http", self._host, self.port)

    async def stop(self):
        if self._server is None:
            return
        self._server.close()
        for task in list(self._tasks):
            task.cancel()
        await asyncio.gather(*self._tasks, return_exceptions=True)
        await self._server.wait_closed()
        self._server = None

    # ---- HTTP ----

    async def _connection(self, reader, writer):
        task = asyncio.current_task()
        self._tasks.add(task)
        try:
            while True:
                try:
                    request = await asyncio.wait_for(self._read_request(reader), READ_TIMEOUT)
                except HttpError as error:
                    self._write(writer, error.status, {"errorCode": error.error_code,
                                                       "errorMsg": error.message}, close=True)
                    await writer.drain()
                    return
                if request is None:
                    return
                status, answer = self._dispatch(request)
                keep = request.headers.get("connection", "").lower() != "close"
                self._write(writer, status, answer, close=not keep)
                await writer.drain()
                if not keep:
                    return
        except (asyncio.TimeoutError, ConnectionError, ssl.SSLError, asyncio.IncompleteReadError,
                asyncio.LimitOverrunError):
            pass
        except asyncio.CancelledError:
            pass
        finally:
            self._tasks.discard(task)
            writer.close()

    async def _read_request(self, reader):
        try:
            line = await reader.readuntil(b"\r\n")
        except asyncio.IncompleteReadError:
            return None
        except asyncio.LimitOverrunError:
            raise HttpError(431, 431, "request line too long")
        parts = line.rstrip(b"\r\n").split(b" ")
        if len(parts) != 3 or not parts[2].startswith(b"HTTP/1."):
            raise HttpError(400, 400, "malformed request line")
        method, target = parts[0].decode("ascii", "replace"), parts[1]
        headers = {}
        size = len(line)
        while True:
            try:
                line = await reader.readuntil(b"\r\n")
            except asyncio.LimitOverrunError:
                raise HttpError(431, 431, "header too long")
            size += len(line)
            if size > MAX_HEAD:
                raise HttpError(431, 431, "head too long")
            if line == b"\r\n":
                break
            name, sep, value = line.decode("latin-1").partition(":")
            if not sep:
                raise HttpError(400, 400, "malformed header")
            headers[name.strip().lower()] = value.strip()
        if "chunked" in headers.get("transfer-encoding", "").lower():
            raise HttpError(411, 411, "chunked bodies are not taken")
        try:
            length = int(headers.get("content-length", "0"))
        except ValueError:
            raise HttpError(400, 400, "bad content length")
        if length < 0 or length > MAX_BODY:
            raise HttpError(413, 413, "body too large")
        body = await reader.readexactly(length) if length else b""
        return Request(method, target, headers, body)

    def _write(self, writer, status, answer, close=False):
        data = b"" if answer is None else json.dumps(answer).encode("utf-8")
        head = ("HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n%s\r\n"
                % (status, _REASONS.get(status, "Status"), len(data),
                   "Connection: close\r\n" if close else ""))
        writer.write(head.encode("ascii") + data)

    def _dispatch(self, request):
        kind, ok, detail = rest_sign.check_target(request.target, request.body,
                                                  self._external_prefix, self._hmac_key)
        event = {"method": request.method, "path": request.path, "signed": kind, "verified": ok}
        if not ok:
            # The detail names the expected value: fine for a test log, and
            # the key material itself never appears.
            self._timeline.emit("rest.bad_signature", detail=detail, **event)
            self._timeline.emit("rest.answer", status=401, **event)
            return 401, {"errorCode": 401, "errorMsg": "signature mismatch"}
        for method, pattern, handler in self._routes:
            match = pattern.fullmatch(request.path)
            if match is None:
                continue
            if method != request.method:
                status, answer = 405, {"errorCode": 405, "errorMsg": "method not allowed"}
                break
            try:
                status, answer = handler(request, *match.groups())
            except HttpError as error:
                status, answer = error.status, {"errorCode": error.error_code,
                                                "errorMsg": error.message}
            break
        else:
            status, answer = 404, {"errorCode": 404, "errorMsg": "no such resource"}
        self._timeline.emit("rest.answer", status=status, **event)
        return status, answer

    # ---- routes ----

    def _session(self, request):
        session = self._service.directory.session(request.query.get("securityKey"))
        if session is None:
            raise HttpError(401, 401, "unknown security key")
        return session

    def _login(self, request):
        body = request.json()
        account = str(body.get("account", ""))
        session = self._service.directory.login(account, str(body.get("password", "")))
        if session is None:
            self._timeline.emit("rest.login_refused", account=account)
            raise HttpError(400, REFUSED_LOGIN, "wrong account or password")
        a = session.account
        self._timeline.emit("rest.login", account=account, uri=a.uri,
                            device_type=body.get("deviceType"), model=body.get("model"))
        # A real server fills in only what an account has and sends the
        # rest as null; the client must take a null member quietly (its JSON
        # reader once printed one on the host's standard output).
        return 200, {"securityKey": session.key,
                     "userDevice": {"id": a.device_id, "type": a.device_type},
                     "userProfile": {"id": a.user_id, "displayName": a.display_name,
                                     "email": None}}

    def _external_user(self, request):
        ext_id = request.query.get("extId", "")
        directory = self._service.directory
        account = directory.account_by_ext_id(ext_id)
        if account is None:
            if not ext_id:
                raise HttpError(400, 400, "no external id")
            account = directory.add_account({
                "account": "ext-" + ext_id, "password": os.urandom(8).hex(), "ext_id": ext_id,
                "display_name": request.query.get("displayName") or ext_id})
        self._timeline.emit("rest.external_user", ext_id=ext_id, account=account.account,
                            external_user_id=request.query.get("externalUserId"))
        return 200, {"userProfileId": account.user_id, "userIdentifierId": account.identifier_id,
                     "userName": account.account, "password": account.password}

    def _server_config(self, request):
        session = self._session(request)
        if "userId" in request.query and request.query["userId"] != str(session.account.user_id):
            raise HttpError(403, 403, "user id of another account")
        return 200, {"accessServer": self._service.access_server_url(),
                     "conferenceControlUrl": self._service.conference_control_url()}

    def _user_config(self, request, user_id):
        session = self._session(request)
        if user_id != str(session.account.user_id):
            raise HttpError(403, 403, "user id of another account")
        config = {"enableBulkRoster": "true", "enableFaceDetect": "false"}
        config.update(self._service.user_config)
        return 200, config

    def _profile(self, request):
        session = self._session(request)
        body = request.json()
        fields = body.get("fields")
        if not isinstance(fields, list):
            raise HttpError(400, 400, "no fields")
        for field in fields:
            if isinstance(field, dict) and field.get("name") == "displayName":
                session.account.display_name = str(field.get("value", ""))
        self._timeline.emit("rest.profile", uri=session.uri, fields=fields)
        return 200, {}

    def _logout(self, request, user_id):
        session = self._session(request)
        if user_id != str(session.account.user_id):
            raise HttpError(403, 403, "user id of another account")
        self._service.directory.logout(session.key)
        self._timeline.emit("rest.logout", uri=session.uri)
        self._service.on_logout(session)
        return 200, {}

    def _call_url_info(self, request):
        self._session(request)
        number = request.query.get("number", "")
        target = self._service.callee_by_number(number)
        if target is None:
            raise HttpError(400, UNKNOWN_NUMBER, "unknown number")
        return 200, {"callUrl": target["uri"], "enablePwd": bool(target.get("password")),
                     "displayName": target.get("display_name", "")}

    def _validation(self, request):
        self._session(request)
        body = request.json()
        number = str(body.get("number", ""))
        target = self._service.callee_by_number(number)
        if target is None:
            raise HttpError(400, UNKNOWN_NUMBER, "unknown number")
        if str(body.get("passwd", "")) != str(target.get("password", "")):
            self._timeline.emit("rest.password_refused", number=number)
            raise HttpError(400, WRONG_PASSWORD, "wrong meeting password")
        return 200, {}

    def _main_image(self, request, number):
        body = request.json() if request.body else {}
        self._timeline.emit("rest.main_image", number=number,
                            enterprise_id=request.query.get("enterpriseId"), chairman=body)
        return 200, {}
