// Opens the realtime endpoint as a Go program does by default, for comparing
// timings: the pure resolver (run with GODEBUG=netdns=go), the dialer's own
// Happy Eyeballs, TLS with SSL_CERT_FILE, then the WebSocket upgrade. No limit
// but a 60 s guard. Prints "connected SECONDS" or "error SECONDS TEXT".
package main

import (
	"bufio"
	"context"
	"crypto/tls"
	"fmt"
	"net"
	"net/http"
	"net/url"
	"os"
	"time"
)

func main() {
	u, err := url.Parse(os.Args[1])
	if err != nil {
		fmt.Println("error 0", err)
		os.Exit(2)
	}
	ctx, cancel := context.WithTimeout(context.Background(), 60*time.Second)
	defer cancel()
	start := time.Now()
	var conn net.Conn
	if u.Scheme == "wss" {
		d := tls.Dialer{NetDialer: &net.Dialer{}}
		conn, err = d.DialContext(ctx, "tcp", u.Host)
	} else {
		conn, err = (&net.Dialer{}).DialContext(ctx, "tcp", u.Host)
	}
	if err == nil {
		req := "GET " + u.Path + " HTTP/1.1\r\nHost: " + u.Host + "\r\nUpgrade: websocket\r\n" +
			"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
			"Sec-WebSocket-Version: 13\r\n\r\n"
		if _, err = conn.Write([]byte(req)); err == nil {
			var res *http.Response
			res, err = http.ReadResponse(bufio.NewReader(conn), nil)
			if err == nil && res.StatusCode != 101 {
				err = fmt.Errorf("upgrade answered %d", res.StatusCode)
			}
		}
	}
	secs := time.Since(start).Seconds()
	if err != nil {
		fmt.Printf("error %.2f %v\n", secs, err)
		os.Exit(1)
	}
	fmt.Printf("connected %.2f\n", secs)
}
