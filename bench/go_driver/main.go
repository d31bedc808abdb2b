// The side-by-side benchmark's yardstick: the realtime link's workload on the
// official Go client. Built and run by ./scripts/bench only; never part of the
// product. Same command line and output as bench/link_driver.cc:
//
//	go_driver once  URL KEY CHANNEL REPORT   connect, subscribe, publish REPORT,
//	                                         unsubscribe, disconnect; prints ack=<CLOCK_MONOTONIC ns>
//	go_driver idle  URL KEY CHANNEL SECONDS  link up, then idle; prints cpu_ns over the idle time
//	go_driver burst URL KEY CHANNEL N        link up, prints "ready", counts N publications;
//	                                         prints cpu_ns, csw (voluntary + involuntary) over them
package main

import (
	"context"
	"crypto/hmac"
	"crypto/sha256"
	"encoding/base64"
	"encoding/json"
	"fmt"
	"os"
	"strconv"
	"strings"
	"syscall"
	"time"

	"github.com/centrifugal/centrifuge-go"
	"golang.org/x/sys/unix"
)

func token(key string, claims map[string]any) string {
	enc := base64.RawURLEncoding
	header := enc.EncodeToString([]byte(`{"alg":"HS256","typ":"JWT"}`))
	body, _ := json.Marshal(claims) // map keys come out sorted
	signing := header + "." + enc.EncodeToString(body)
	mac := hmac.New(sha256.New, []byte(key))
	mac.Write([]byte(signing))
	return signing + "." + enc.EncodeToString(mac.Sum(nil))
}

func monotonicNs() int64 {
	var ts unix.Timespec
	_ = unix.ClockGettime(unix.CLOCK_MONOTONIC, &ts)
	return ts.Nano()
}

type usage struct{ cpuNs, csw int64 }

func now() usage {
	var ru syscall.Rusage
	_ = syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
	return usage{ru.Utime.Nano() + ru.Stime.Nano(), ru.Nvcsw + ru.Nivcsw}
}

// The process's own peak resident set (VmHWM), in KiB. (wait4's ru_maxrss would
// also count what the benchmark's process had when it forked this one.)
func peakRssKib() int64 {
	status, _ := os.ReadFile("/proc/self/status")
	for _, line := range strings.Split(string(status), "\n") {
		if rest, ok := strings.CutPrefix(line, "VmHWM:"); ok {
			kib, _ := strconv.ParseInt(strings.Fields(rest)[0], 10, 64)
			return kib
		}
	}
	return 0
}

func fail(format string, a ...any) {
	fmt.Fprintf(os.Stderr, "go_driver: "+format+"\n", a...)
	os.Exit(1)
}

func main() {
	if len(os.Args) != 6 {
		fail("usage: go_driver once|idle|burst URL KEY CHANNEL ARG")
	}
	mode, url, key, channel, arg := os.Args[1], os.Args[2], os.Args[3], os.Args[4], os.Args[5]
	client := centrifuge.NewJsonClient(url, centrifuge.Config{
		Token: token(key, map[string]any{"sub": channel}),
	})
	defer client.Close()

	received := make(chan struct{}, 1)
	want, count := 0, 0
	if mode == "burst" {
		want, _ = strconv.Atoi(arg)
	}
	sub, err := client.NewSubscription(channel, centrifuge.SubscriptionConfig{
		GetToken: func(e centrifuge.SubscriptionTokenEvent) (string, error) {
			return token(key, map[string]any{
				"channel": e.Channel, "sub": channel, "exp": time.Now().Unix() + 360000}), nil
		},
	})
	if err != nil {
		fail("%v", err)
	}
	subscribed := make(chan struct{}, 1)
	sub.OnSubscribed(func(centrifuge.SubscribedEvent) {
		select {
		case subscribed <- struct{}{}:
		default:
		}
	})
	sub.OnPublication(func(centrifuge.PublicationEvent) {
		count++
		if count == want {
			received <- struct{}{}
		}
	})
	if err := client.Connect(); err != nil {
		fail("connect: %v", err)
	}
	if err := sub.Subscribe(); err != nil {
		fail("subscribe: %v", err)
	}

	switch mode {
	case "once":
		if _, err := sub.Publish(context.Background(), []byte(arg)); err != nil {
			fail("publish: %v", err)
		}
		ack := monotonicNs()
		_ = sub.Unsubscribe()
		_ = client.Disconnect()
		fmt.Printf("ack=%d hwm_kib=%d\n", ack, peakRssKib())
	case "idle":
		<-subscribed
		seconds, _ := strconv.Atoi(arg)
		before := now()
		time.Sleep(time.Duration(seconds) * time.Second)
		after := now()
		_ = client.Disconnect()
		fmt.Printf("cpu_ns=%d\n", after.cpuNs-before.cpuNs)
	case "burst":
		<-subscribed
		before := now()
		fmt.Println("ready")
		select {
		case <-received:
		case <-time.After(120 * time.Second):
			fail("burst: %d of %d publications", count, want)
		}
		after := now()
		_ = client.Disconnect()
		fmt.Printf("cpu_ns=%d csw=%d\n", after.cpuNs-before.cpuNs, after.csw-before.csw)
	default:
		fail("unknown mode %q", mode)
	}
}
