// Go's runtime as a third peer for two figures of fiber_bench, printed in its format:
//
//	go_bench --figure=skynet|pingpong-cv --workers=N [--size=LEAVES]
//
// skynet starts ten goroutines per node down to a million leaves and sums them, each node
// waiting for its children on a WaitGroup as the fiber runtime's nodes join theirs; pingpong-cv
// hands a token between two goroutines with sync.Mutex and sync.Cond and reports half the round
// trip. GOMAXPROCS is the worker count. Standard library only.
package main

import (
	"flag"
	"fmt"
	"os"
	"runtime"
	"sort"
	"sync"
	"syscall"
	"time"
)

func skynet(num, size, div int64) int64 {
	if size == 1 {
		return num
	}
	sums := make([]int64, div)
	var wg sync.WaitGroup
	wg.Add(int(div))
	for i := int64(0); i < div; i++ {
		go func(i int64) {
			sums[i] = skynet(num+i*(size/div), size/div, div)
			wg.Done()
		}(i)
	}
	wg.Wait()
	var total int64
	for _, s := range sums {
		total += s
	}
	return total
}

func peakRssMiB() int64 {
	var usage syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &usage)
	return usage.Maxrss / 1024
}

func pingPong(workers int) {
	const rounds = 20000
	var mu sync.Mutex
	cv := sync.NewCond(&mu)
	turn := 0
	done := make(chan struct{})
	go func() {
		for i := 0; i < rounds; i++ {
			mu.Lock()
			for turn != 1 {
				cv.Wait()
			}
			turn = 0
			cv.Signal()
			mu.Unlock()
		}
		close(done)
	}()
	halfRttUs := make([]float64, 0, rounds)
	for i := 0; i < rounds; i++ {
		t0 := time.Now()
		mu.Lock()
		turn = 1
		cv.Signal()
		for turn != 0 {
			cv.Wait()
		}
		mu.Unlock()
		halfRttUs = append(halfRttUs, float64(time.Since(t0).Nanoseconds())/2e3)
	}
	<-done
	sort.Float64s(halfRttUs)
	at := func(p float64) float64 { return halfRttUs[int(p*float64(len(halfRttUs)-1))] }
	fmt.Printf("figure=pingpong-cv runtime=go workers=%d p50_us=%.3f p99_us=%.3f\n", workers,
		at(0.5), at(0.99))
}

func main() {
	figure := flag.String("figure", "skynet", "skynet or pingpong-cv")
	workers := flag.Int("workers", 1, "GOMAXPROCS")
	size := flag.Int64("size", 1000000, "skynet's leaves")
	flag.Parse()
	runtime.GOMAXPROCS(*workers)
	switch *figure {
	case "skynet":
		t0 := time.Now()
		sum := skynet(0, *size, 10)
		ms := float64(time.Since(t0).Microseconds()) / 1e3
		ok := 0
		if sum == *size*(*size-1)/2 {
			ok = 1
		}
		fmt.Printf("figure=skynet runtime=go workers=%d ms=%.1f peak_rss_mib=%d ok=%d\n", *workers, ms,
			peakRssMiB(), ok)
	case "pingpong-cv":
		pingPong(*workers)
	default:
		fmt.Fprintf(os.Stderr, "unknown figure %q\n", *figure)
		os.Exit(2)
	}
}
