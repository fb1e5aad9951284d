// health_server (grpc-go): a grpc-go server with grpc-go's own health
// service, for interoperability tests. It takes the same options as the
// grpc++ health_server and the grpc-js one:
//
//	health_server [--listen ADDR] [--tls CERT KEY] [--mtls-ca CA]
//	              [--status SERVICE=STATUS]... [--delay-ms N] [--gzip]
//	              [--tls13-only] [--require-header NAME=VALUE]...
//	              [--flip-after-ms N] [--no-watch] [--listen-delay-ms N]
//
// ADDR is HOST:PORT ("127.0.0.1:0" by default, "[::1]:0", ...) or
// "unix:PATH". STATUS is SERVING, NOT_SERVING, UNKNOWN or SERVICE_UNKNOWN;
// "" is SERVING unless given. --delay-ms holds every Check that long before
// the health service answers it. --gzip compresses every answer with gzip
// (whether or not the client offered it) and accepts gzip requests.
// --tls13-only refuses every TLS version below 1.3. --require-header makes
// a Check fail with INVALID_ARGUMENT unless the request's metadata holds
// exactly the values given for NAME, in that order (a -bin header's values
// as base64 of the bytes grpc-go decoded). --flip-after-ms sets every
// service given with --status (and "") to SERVING that long after the
// start, telling the Watch streams open then. --no-watch answers Watch
// with UNIMPLEMENTED, as a server without it does. --listen-delay-ms
// writes the port line at once but listens only that long after it (for a
// Unix socket, the socket file appears then).
//
// Once serving it writes "PORT <n>\n" on standard output (0 for a Unix
// socket) and ends when its standard input reaches end of file, so a test
// that dies takes its server with it.
package main

import (
	"context"
	"crypto/tls"
	"crypto/x509"
	"encoding/base64"
	"fmt"
	"io"
	"io/ioutil"
	"net"
	"os"
	"reflect"
	"sort"
	"strconv"
	"strings"
	"time"

	"google.golang.org/grpc"
	"google.golang.org/grpc/codes"
	"google.golang.org/grpc/credentials"
	"google.golang.org/grpc/health"
	healthpb "google.golang.org/grpc/health/grpc_health_v1"
	"google.golang.org/grpc/metadata"
	"google.golang.org/grpc/status"
)

func die(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "health_server (grpc-go): "+format+"\n", args...)
	os.Exit(2)
}

// checkedHealth checks each Check's metadata and holds it for a while,
// then lets grpc-go's health service answer it.
type checkedHealth struct {
	*health.Server
	delay    time.Duration
	required map[string][]string
	noWatch  bool
}

// headerMismatch says how the metadata differs from the required values,
// or "" when it holds them.
func (s checkedHealth) headerMismatch(ctx context.Context) string {
	md, _ := metadata.FromIncomingContext(ctx)
	names := make([]string, 0, len(s.required))
	for name := range s.required {
		names = append(names, name)
	}
	sort.Strings(names)
	for _, name := range names {
		got := []string{}
		for _, v := range md.Get(name) {
			if strings.HasSuffix(name, "-bin") {
				v = base64.StdEncoding.EncodeToString([]byte(v))
			}
			got = append(got, v)
		}
		want := s.required[name]
		switch {
		case reflect.DeepEqual(got, want):
		case len(got) == 0:
			return fmt.Sprintf("header %s is missing", name)
		default:
			return fmt.Sprintf("header %s is %q, not %q", name,
				strings.Join(got, ", "), strings.Join(want, ", "))
		}
	}
	return ""
}

func (s checkedHealth) Check(ctx context.Context, req *healthpb.HealthCheckRequest) (*healthpb.HealthCheckResponse, error) {
	if m := s.headerMismatch(ctx); m != "" {
		return nil, status.Error(codes.InvalidArgument, m)
	}
	select {
	case <-time.After(s.delay):
	case <-ctx.Done():
		return nil, ctx.Err()
	}
	return s.Server.Check(ctx, req)
}

func (s checkedHealth) Watch(req *healthpb.HealthCheckRequest, stream healthpb.Health_WatchServer) error {
	if s.noWatch {
		return status.Error(codes.Unimplemented, "unknown method Watch for service grpc.health.v1.Health")
	}
	return s.Server.Watch(req, stream)
}

type options struct {
	listen            string
	cert, key, mtlsCA string
	statuses          map[string]healthpb.HealthCheckResponse_ServingStatus
	delay             time.Duration
	gzip, tls13Only   bool
	required          map[string][]string
	flipAfter         time.Duration
	flip, noWatch     bool
	listenDelay       time.Duration
}

func parseArgs(args []string) options {
	o := options{listen: "127.0.0.1:0",
		statuses: map[string]healthpb.HealthCheckResponse_ServingStatus{},
		required: map[string][]string{}}
	need := func(i, n int) {
		if i+n >= len(args) {
			die("%s needs %d argument(s)", args[i], n)
		}
	}
	for i := 0; i < len(args); i++ {
		switch args[i] {
		case "--listen":
			need(i, 1)
			o.listen = args[i+1]
			i++
		case "--tls":
			need(i, 2)
			o.cert, o.key = args[i+1], args[i+2]
			i += 2
		case "--mtls-ca":
			need(i, 1)
			o.mtlsCA = args[i+1]
			i++
		case "--status":
			need(i, 1)
			eq := strings.IndexByte(args[i+1], '=')
			if eq < 0 {
				die("--status wants SERVICE=STATUS, not %q", args[i+1])
			}
			v, ok := healthpb.HealthCheckResponse_ServingStatus_value[args[i+1][eq+1:]]
			if !ok {
				die("unknown status %q", args[i+1][eq+1:])
			}
			o.statuses[args[i+1][:eq]] = healthpb.HealthCheckResponse_ServingStatus(v)
			i++
		case "--delay-ms":
			need(i, 1)
			ms, err := strconv.Atoi(args[i+1])
			if err != nil || ms < 0 {
				die("bad --delay-ms %q", args[i+1])
			}
			o.delay = time.Duration(ms) * time.Millisecond
			i++
		case "--require-header":
			need(i, 1)
			eq := strings.IndexByte(args[i+1], '=')
			if eq < 0 {
				die("--require-header wants NAME=VALUE, not %q", args[i+1])
			}
			name := args[i+1][:eq]
			o.required[name] = append(o.required[name], args[i+1][eq+1:])
			i++
		case "--flip-after-ms", "--listen-delay-ms":
			need(i, 1)
			ms, err := strconv.Atoi(args[i+1])
			if err != nil || ms < 0 {
				die("bad %s %q", args[i], args[i+1])
			}
			if args[i] == "--flip-after-ms" {
				o.flip, o.flipAfter = true, time.Duration(ms)*time.Millisecond
			} else {
				o.listenDelay = time.Duration(ms) * time.Millisecond
			}
			i++
		case "--no-watch":
			o.noWatch = true
		case "--gzip":
			o.gzip = true
		case "--tls13-only":
			o.tls13Only = true
		default:
			die("unknown argument %q", args[i])
		}
	}
	return o
}

func tlsConfig(o options) *tls.Config {
	pair, err := tls.LoadX509KeyPair(o.cert, o.key)
	if err != nil {
		die("loading %s and %s: %v", o.cert, o.key, err)
	}
	c := &tls.Config{Certificates: []tls.Certificate{pair}}
	if o.mtlsCA != "" {
		pem, err := ioutil.ReadFile(o.mtlsCA)
		if err != nil {
			die("%v", err)
		}
		pool := x509.NewCertPool()
		if !pool.AppendCertsFromPEM(pem) {
			die("no certificate in %s", o.mtlsCA)
		}
		c.ClientCAs = pool
		c.ClientAuth = tls.RequireAndVerifyClientCert
	}
	if o.tls13Only {
		c.MinVersion = tls.VersionTLS13
	}
	return c
}

func main() {
	o := parseArgs(os.Args[1:])

	listen := func() (net.Listener, int) {
		var lis net.Listener
		var err error
		port := 0
		if strings.HasPrefix(o.listen, "unix:") {
			lis, err = net.Listen("unix", strings.TrimPrefix(o.listen, "unix:"))
		} else {
			lis, err = net.Listen("tcp", o.listen)
			if err == nil {
				port = lis.Addr().(*net.TCPAddr).Port
			}
		}
		if err != nil {
			die("listen on %s: %v", o.listen, err)
		}
		return lis, port
	}
	var lis net.Listener
	port := 0
	if o.listenDelay > 0 {
		if !strings.HasPrefix(o.listen, "unix:") {
			die("--listen-delay-ms needs a unix: address")
		}
	} else {
		lis, port = listen()
	}

	var serverOpts []grpc.ServerOption
	if o.cert != "" {
		serverOpts = append(serverOpts, grpc.Creds(credentials.NewTLS(tlsConfig(o))))
	} else if o.mtlsCA != "" || o.tls13Only {
		die("--mtls-ca and --tls13-only need --tls")
	}
	if o.gzip {
		serverOpts = append(serverOpts,
			grpc.RPCCompressor(grpc.NewGZIPCompressor()),
			grpc.RPCDecompressor(grpc.NewGZIPDecompressor()))
	}
	server := grpc.NewServer(serverOpts...)

	hs := health.NewServer() // "" is SERVING from the start
	for service, status := range o.statuses {
		hs.SetServingStatus(service, status)
	}
	if o.flip {
		time.AfterFunc(o.flipAfter, func() {
			hs.SetServingStatus("", healthpb.HealthCheckResponse_SERVING)
			for service := range o.statuses {
				hs.SetServingStatus(service, healthpb.HealthCheckResponse_SERVING)
			}
		})
	}
	if o.delay > 0 || len(o.required) > 0 || o.noWatch {
		healthpb.RegisterHealthServer(server, checkedHealth{hs, o.delay, o.required, o.noWatch})
	} else {
		healthpb.RegisterHealthServer(server, hs)
	}

	go func() {
		io.Copy(io.Discard, os.Stdin)
		server.Stop()
		os.Exit(0)
	}()

	fmt.Printf("PORT %d\n", port)
	if o.listenDelay > 0 {
		time.Sleep(o.listenDelay)
		lis, _ = listen()
	}
	if err := server.Serve(lis); err != nil {
		die("serve: %v", err)
	}
}
