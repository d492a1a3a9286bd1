"""SMTP server for tests, on 127.0.0.1 and a free port.

Writes the port to DIR/port once it listens and one JSON line per event to
DIR/log: "connect" for every new connection, "auth" with the outcome,
"message" with envelope, whether STARTTLS was used, and the raw content.
--silent accepts connections and never answers.
"""
import argparse
import asyncio
import base64
import json
import os
import ssl

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--user")
    ap.add_argument("--password")
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    ap.add_argument("--silent", action="store_true")
    args = ap.parse_args()
    log_path = os.path.join(args.dir, "log")

    def log(**event):
        with open(log_path, "a") as f:
            f.write(json.dumps(event) + "\n")

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            log(event="message", mail_from=envelope.mail_from, rcpt=envelope.rcpt_tos,
                tls=session.ssl is not None,
                data=base64.b64encode(envelope.original_content).decode("ascii"))
            return "250 OK"

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login.decode() == args.user
              and auth_data.password.decode() == args.password)
        log(event="auth", ok=ok, tls=session.ssl is not None)
        # handled=False: the server itself answers a refusal, or the client waits forever.
        return AuthResult(success=ok, handled=False)

    class CountingSMTP(SMTP):
        def connection_made(self, transport):
            if self._original_transport is None:
                log(event="connect")
            super().connection_made(transport)

    tls = None
    if args.tls_cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(args.tls_cert, args.tls_key)

    def factory():
        kw = {}
        if args.user is not None:
            kw.update(authenticator=authenticator, auth_required=True, auth_require_tls=False)
        return CountingSMTP(Handler(), tls_context=tls, require_starttls=False, **kw)

    async def silent(reader, writer):
        log(event="connect")
        await asyncio.sleep(3600)

    async def serve():
        if args.silent:
            server = await asyncio.start_server(silent, "127.0.0.1", 0)
        else:
            server = await asyncio.get_running_loop().create_server(factory, "127.0.0.1", 0)
        port = server.sockets[0].getsockname()[1]
        tmp = os.path.join(args.dir, "port.tmp")
        with open(tmp, "w") as f:
            f.write(str(port))
        os.rename(tmp, os.path.join(args.dir, "port"))
        async with server:
            await server.serve_forever()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
