#!/usr/bin/env python3
"""TLS in front of the website simulator, for test programs run under Wine (Schannel cannot serve there).

    tls_front.py CERT KEY PORT_FILE

Listens for control connections on 127.0.0.1 and writes its port to PORT_FILE. A site sends its plain
server's port on a line and gets back the port of a TLS listener that forwards each connection to it, byte
for byte in both directions; the listener closes when the control connection does.
"""
import asyncio
import os
import ssl
import sys

HANDSHAKE_TIME_LIMIT_S = 5
CHUNK = 65536


async def pipe(reader, writer):
    try:
        while data := await reader.read(CHUNK):
            writer.write(data)
            await writer.drain()
    except (ConnectionError, ssl.SSLError, OSError):
        pass
    finally:
        writer.close()


def serve_site(tls):
    async def control(reader, writer):
        try:
            backend = int(await reader.readline())
        except ValueError:
            writer.close()
            return

        async def forward(client_reader, client_writer):
            try:
                site_reader, site_writer = await asyncio.open_connection("127.0.0.1", backend)
            except OSError:
                client_writer.close()
                return
            await asyncio.gather(pipe(client_reader, site_writer), pipe(site_reader, client_writer))

        server = await asyncio.start_server(forward, "127.0.0.1", 0, ssl=tls,
                                            ssl_handshake_timeout=HANDSHAKE_TIME_LIMIT_S)
        writer.write(b"%d\n" % server.sockets[0].getsockname()[1])
        await writer.drain()
        try:
            await reader.read()
        except ConnectionError:
            pass
        server.close()
        writer.close()

    return control


async def main(cert, key, port_file):
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)
    server = await asyncio.start_server(serve_site(tls), "127.0.0.1", 0)
    with open(port_file + ".part", "w") as f:
        f.write("%d\n" % server.sockets[0].getsockname()[1])
    os.replace(port_file + ".part", port_file)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(*sys.argv[1:4]))
