export function greet(name) {
  document.title = `${name} 课程`
}
