import { Component, type ErrorInfo, type ReactNode } from 'react'
import { failureText } from './failure'

interface ErrorBoundaryProps {
  fallback?: ReactNode
  children?: ReactNode
}

interface ErrorBoundaryState {
  hasError: boolean
  error: unknown
}

/** Contains a render failure of its children: draws `fallback`, else a card with "重试". */
export class ErrorBoundary extends Component<ErrorBoundaryProps, ErrorBoundaryState> {
  state: ErrorBoundaryState = { hasError: false, error: null }

  static getDerivedStateFromError(error: unknown): ErrorBoundaryState {
    return { hasError: true, error }
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error('Uncaught error in component:', error, info.componentStack)
  }

  private retry = () => this.setState({ hasError: false, error: null })

  render() {
    if (!this.state.hasError) return this.props.children
    if (this.props.fallback !== undefined) return this.props.fallback
    const { error } = this.state
    const message = failureText(error)
    return (
      <div
        role="alert"
        className="flex h-full w-full flex-col items-center justify-center gap-2 rounded-xl border border-red-200 bg-slate-50 p-6 text-center"
      >
        <p className="font-semibold text-red-600">组件渲染出现异常</p>
        <p className="max-w-full text-xs break-all text-slate-500">{message}</p>
        <button
          type="button"
          onClick={this.retry}
          className="trans-color mt-2 rounded-lg border border-slate-200 bg-white px-4 py-1.5 text-sm text-slate-700 hover:border-brand-200 hover:text-brand-600"
        >
          重试
        </button>
      </div>
    )
  }
}
