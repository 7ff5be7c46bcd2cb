// The download benchmark's reference: a minimal net/http server that answers every path under
// its folder with http.ServeContent (ranges included), as a plain Go file server would.
//   refserver FOLDER ADDRESS
package main

import (
	"log"
	"net/http"
	"os"
	"path/filepath"
)

func main() {
	dir, addr := os.Args[1], os.Args[2]
	http.HandleFunc("/", func(w http.ResponseWriter, r *http.Request) {
		f, err := os.Open(filepath.Join(dir, filepath.Clean("/"+r.URL.Path)))
		if err != nil {
			http.NotFound(w, r)
			return
		}
		defer f.Close()
		st, err := f.Stat()
		if err != nil || st.IsDir() {
			http.NotFound(w, r)
			return
		}
		http.ServeContent(w, r, st.Name(), st.ModTime(), f)
	})
	log.Fatal(http.ListenAndServe(addr, nil))
}
