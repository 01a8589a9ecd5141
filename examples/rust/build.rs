// Links the static tarnelis library from TARNELIS_LIB_DIR (the folder of
// libtarnelis.a, e.g. an install prefix's lib/) and the C++ runtime it needs.
fn main() {
    println!("cargo:rerun-if-env-changed=TARNELIS_LIB_DIR");
    if let Ok(dir) = std::env::var("TARNELIS_LIB_DIR") {
        println!("cargo:rustc-link-search=native={dir}");
    }
    println!("cargo:rustc-link-lib=static=tarnelis");
    println!("cargo:rustc-link-lib=dylib=stdc++");
}
