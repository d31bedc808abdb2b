// Environment installation: installer choice and run, engine TLS material, engine port check.
namespace install {}
